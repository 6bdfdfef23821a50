// The native menus of each role, the admin's TV window menu, and the watcher that keeps the
// admin's TV entries in step with what the windows show.
#pragma once

#include "core/identity/role.h"
#include "core/shell/host.h"

#include <string_view>

namespace velm {

inline constexpr std::string_view k_change_server = "change_server";
inline constexpr std::string_view k_check_updates = "check_updates";
inline constexpr std::string_view k_open_tv_window = "open_tv_window";
inline constexpr std::string_view k_toggle_tv_fullscreen = "toggle_tv_fullscreen";
inline constexpr std::string_view k_toggle_fullscreen = "toggle_fullscreen";

inline constexpr std::string_view k_tv_window = "tv";

// The role's application menu, entries left to right in their initial state.
Menu build_menu(Role role);
// The menu of the admin machine's TV window.
Menu build_tv_window_menu();

// Whether the address is the logged-in admin area of a shop server: http or https, and the path
// "/admin" or below it, except "/admin/login" and below that.
bool is_admin_page(std::string_view url);

// Admin role: "Open TV window" enabled while the main window shows an admin page, "Toggle TV
// Full Screen" enabled while the TV window exists and checked while it is in full screen.
// Main thread only; the host calls back after every change of the windows, so nothing polls.
void start_menu_state_watcher(Host& host);

// One pass of the watcher, with what it last applied; for the host's callbacks and for tests.
class MenuStateWatcher {
public:
    void update(Host& host);

private:
    // Start false, like the entries themselves, so only a difference is ever applied.
    bool m_tv_item_enabled_shown = false;
    bool m_tv_window_present_shown = false;
    bool m_tv_fullscreen_shown = false;
};

} // namespace velm
