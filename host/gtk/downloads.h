// The WebKit side of downloads: every download of the web context is staged privately and held
// to its bounds; those of the admin main window then go through the save dialog, all others
// into the download folder.
#pragma once

#include "core/identity/app_identity.h"
#include "core/identity/role.h"
#include "core/shell/host.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace velm::gtk {

struct DownloadRule {
    // Whether the user is asked where to save (the admin main window).
    bool asks_where = false;
    // The label of the window that started it, empty when none; the rate is kept per window.
    std::string window;
};

// What applies to a download started by this view. Main thread only.
using DownloadRuleOf = std::function<DownloadRule(WebKitWebView* view)>;

// Main thread only: takes over every download of the context for as long as the context lives.
// The host and the identity must outlive the context. No signal handler here ever blocks: the
// dialogs, the error box and copies between file systems run on one worker each.
void handle_downloads(WebKitWebContext* context, Host& host, const AppIdentity& identity, Role role,
                      DownloadRuleOf rule_of);

} // namespace velm::gtk
