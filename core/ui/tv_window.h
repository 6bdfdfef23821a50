// The admin machine's TV window and every full-screen switch of the shell: the generic toggle of
// the menus, the TV role's toggle with its keys, opening and focusing the TV window.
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
// is dropped. Every failure is silent. Any thread but one the main thread waits for.
void open_tv_window(Host& host, const AppIdentity& identity,
                    TvWindowFocus focus = TvWindowFocus::Take);

// Flips the window's full screen and hides its menu bar in full screen, shows it again out of
// it. The TV window goes full screen on its own monitor (the second, else the only one), the
// others where they stand. Nothing when there is no such window.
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
