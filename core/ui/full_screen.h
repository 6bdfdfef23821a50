// Every full-screen switch of the shell: the generic toggle of the menus, the monitor each
// window fills, and the TV role's toggle with its keys.
#pragma once

#include "core/shell/host.h"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace velm {

// Every window shares the screen: the main window's list, else the TV window's own.
std::vector<Monitor> screen_monitors(Host& host);

// The monitor the admin's TV window is meant for: the second of the list, else the only one.
std::optional<std::size_t> tv_monitor(const std::vector<Monitor>& list);

// Where the window system cannot place windows and a second monitor exists: the TV monitor,
// which the TV window then never leaves, since a window there would land where the compositor
// puts new windows, over the admin's. It fills that monitor in both its states: windowed with its
// menu bar, full screen without. Nothing otherwise.
std::optional<std::size_t> tv_monitor_beside_admin(Host& host);

// Whether the window is in full screen as the menus and the pages mean it: the window system's
// state, except for the TV window held on the TV monitor (above), which is in full screen when
// its menu bar is hidden there too. Fails when there is no such window.
Result<bool> window_in_fullscreen(Host& host, std::string_view label);

// Flips the window's full screen and hides its menu bar in full screen, shows it again out of
// it. Full screen fills the monitor the window stands on, except the admin's TV window where the
// window system cannot place windows and a second monitor exists: it fills the TV monitor, and
// stays on it when windowed. Nothing when there is no such window.
void toggle_window_fullscreen(Host& host, std::string_view label);

// TV role: full screen of the main window, with Escape caught only while in full screen. A
// request while one runs is dropped.
void toggle_main_fullscreen(Host& host);

// TV role: F11 on the main window, for the life of the process. A failure is ignored.
void register_tv_shortcuts(Host& host);

// TV role: a caught key was pressed. Returns at once; act_on_shell_key runs on a thread of its
// own.
void on_shell_key(Host& host, ShellKey key);
// What a press does, on the calling thread: F11 toggles the main window's full screen, Escape
// leaves it; either only while the main window has the focus.
void act_on_shell_key(Host& host, ShellKey key);

} // namespace velm
