// The admin machine's TV window: its address, opening and focusing it, and its full screen asked
// for by a page.
#pragma once

#include "core/identity/app_identity.h"
#include "core/identity/config.h"
#include "core/shell/host.h"

#include <optional>
#include <string>

namespace velm {

// The TV page of the configured server: the saved address (the admin's own server when none is
// saved) without trailing slashes, then "/tv". Nothing when that does not parse.
std::optional<std::string> tv_window_url(const ShellConfig& config);

// Opens the TV window on the configured server, or focuses it when it is open; a request while
// one runs is dropped. Where the window system cannot place windows and a second monitor exists
// it opens full screen there, else windowed at the second monitor's corner. Every failure is
// silent. Any thread but one the main thread waits for.
void open_tv_window(Host& host, const AppIdentity& identity);

// A request for the TV window's full screen: toggles an open TV window; opens a closed one and
// puts it in full screen unless it opened so. Main thread.
void toggle_tv_window_fullscreen(Host& host, const AppIdentity& identity);

} // namespace velm
