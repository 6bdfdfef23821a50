// The WebKit side of downloads: every download of the web context is staged privately and held
// to its bounds; those that the core's download_rule asks about go through the save dialog, all
// others into the download folder.
#pragma once

#include "core/identity/app_identity.h"
#include "core/identity/role.h"
#include "core/shell/host.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace velm::gtk {

// The label of the shell window that shows this view, empty when none. Main thread only.
using WindowOfView = std::function<std::string(WebKitWebView* view)>;

// Main thread only: takes over every download of the context for as long as the context lives.
// The host and the identity must outlive the context. No signal handler here ever blocks: the
// dialogs, the error box and copies between file systems run on one worker each.
void handle_downloads(WebKitWebContext* context, Host& host, const AppIdentity& identity, Role role,
                      WindowOfView window_of);

} // namespace velm::gtk
