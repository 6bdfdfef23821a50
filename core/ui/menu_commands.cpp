// What each native menu entry does, by the entry's id and the shell's role.
#include "core/ui/menu_commands.h"

#include "core/base/thread_rules.h"
#include "core/ui/full_screen.h"
#include "core/ui/menus.h"
#include "core/ui/tv_window.h"

namespace velm {

void on_menu_event(Role role, Host& host, std::string_view id) {
    expect_main_thread();
    const AppIdentity& identity = app_identity(role);
    if (id == k_change_server) {
        // The bootstrap page opens its technician panel for this fragment on a non-admin role.
        if (role == Role::Client)
            (void)host.navigate("main", host.shell_page_url("/") + "#technician");
    } else if (id == k_open_tv_window) {
        if (role == Role::Admin)
            open_tv_window(host, identity);
    } else if (id == k_toggle_tv_fullscreen) {
        if (role == Role::Admin)
            toggle_window_fullscreen(host, k_tv_window);
    } else if (id == k_toggle_fullscreen) {
        // On an admin machine only the TV window's own menu has this entry.
        if (role == Role::Admin)
            toggle_window_fullscreen(host, k_tv_window);
        else if (role == Role::Tv)
            toggle_main_fullscreen(host);
    }
}

} // namespace velm
