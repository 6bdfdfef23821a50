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

// Whether opening the TV window may take the keyboard: only for a person's own request.
enum class TvWindowFocus {
    Take,
    Leave,
};

// Opens the TV window on the configured server, or focuses it when it is open; with Leave it
// opens without taking the focus and leaves an open one where it is. A request while one runs
// is dropped. It opens windowed: at the second monitor's corner, or, where the window system
// cannot place windows and a second monitor exists, filling that monitor with its menu bar
// shown (see tv_monitor_beside_admin). Every failure is silent. Any thread but one the main
// thread waits for.
void open_tv_window(Host& host, const AppIdentity& identity,
                    TvWindowFocus focus = TvWindowFocus::Take);

// A request for the TV window's full screen: toggles an open TV window; opens a closed one (with
// the focus as asked) and puts it in full screen unless it opened so. Main thread.
void toggle_tv_window_fullscreen(Host& host, const AppIdentity& identity,
                                 TvWindowFocus focus = TvWindowFocus::Take);

} // namespace velm
