// The WebKit side of downloads: every download of the web context is staged privately; those of
// the admin main window then go through the save dialog, all others into the download folder.
#pragma once

#include "core/identity/app_identity.h"
#include "core/shell/host.h"

#include <webkit2/webkit2.h>

#include <functional>

namespace velm::gtk {

// Whether a download started by this view asks the user where to save it. Main thread only.
using AsksWhereToSave = std::function<bool(WebKitWebView* view)>;

// Main thread only: takes over every download of the context for as long as the context lives.
// The host and the identity must outlive the context. No signal handler here ever blocks: the
// dialogs, the error box and copies between file systems run on workers of their own.
void handle_downloads(WebKitWebContext* context, Host& host, const AppIdentity& identity,
                      AsksWhereToSave asks_where);

} // namespace velm::gtk
