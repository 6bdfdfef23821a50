// The native menus of each role, the admin's TV window menu, and the watcher that keeps the
// admin's TV entries in step with what the windows show.
#include "core/ui/menus.h"

#include "core/base/thread_rules.h"
#include "core/text/url.h"
#include "core/ui/full_screen.h"

#include <memory>
#include <string>

namespace velm {

namespace {

// Looks the id up in a fixed table. "Open TV window" and "Toggle TV Full Screen" start disabled,
// which matches the watcher's remembered state starting false.
MenuEntry entry(std::string_view id) {
    struct Row {
        std::string_view id;
        std::string_view text;
        MenuEntryKind kind;
        bool enabled;
    };
    static constexpr Row k_entries[] = {
        {k_change_server, "Change Server Address...", MenuEntryKind::Plain, true},
        {k_check_updates, "Check for Updates...", MenuEntryKind::Plain, true},
        {k_open_tv_window, "Open TV window", MenuEntryKind::Plain, false},
        {k_toggle_tv_fullscreen, "Toggle TV Full Screen", MenuEntryKind::Check, false},
        {k_toggle_fullscreen, "Toggle Full Screen", MenuEntryKind::Plain, true},
    };
    for (const Row& row : k_entries)
        if (row.id == id)
            return MenuEntry{std::string(row.id), std::string(row.text), row.kind, row.enabled,
                             false};
    // An id missing from the table gives a default-constructed entry rather than an error.
    return MenuEntry{};
}

// Entries appear left to right in the order the ids are given.
Menu menu_of(std::initializer_list<std::string_view> ids) {
    Menu menu;
    for (std::string_view id : ids)
        menu.push_back(entry(id));
    return menu;
}

} // namespace

Menu build_menu(Role role) {
    switch (role) {
    case Role::Admin:
        // The admin's main menu has no "Toggle Full Screen". That entry lives in the TV window's
        // own menu from build_tv_window_menu.
        return menu_of({k_open_tv_window, k_toggle_tv_fullscreen, k_check_updates});
    case Role::Client:
        return menu_of({k_change_server, k_check_updates});
    case Role::Tv:
        return menu_of({k_toggle_fullscreen, k_check_updates});
    }
    // Reached only for a Role value outside its enumerators.
    return {};
}

Menu build_tv_window_menu() {
    return menu_of({k_toggle_fullscreen, k_check_updates});
}

bool is_admin_page(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        return false;
    std::string_view path = parts->path;
    if (path == "/admin")
        return true;
    if (!path.starts_with("/admin/"))
        return false;
    return path != "/admin/login" && !path.starts_with("/admin/login/");
}

void MenuStateWatcher::update(Host& host) {
    expect_main_thread();
    // Failures of the entry changes are ignored: the next change tries again from what was
    // meant, not from what the bar shows.
    auto url = host.current_url("main");
    // With no address to read, the entry is disabled, and only once, since the remembered state is
    // then false.
    if (url) {
        bool admin_page = is_admin_page(url.value());
        if (admin_page != m_tv_item_enabled_shown) {
            (void)host.set_menu_entry_enabled(k_open_tv_window, admin_page);
            m_tv_item_enabled_shown = admin_page;
        }
    } else if (m_tv_item_enabled_shown) {
        (void)host.set_menu_entry_enabled(k_open_tv_window, false);
        m_tv_item_enabled_shown = false;
    }

    // A failed full-screen query counts as not full screen, so the entry stays unchecked.
    bool present = host.has_window(k_tv_window);
    bool full = false;
    if (present) {
        auto state = window_in_fullscreen(host, k_tv_window);
        full = state && state.value();
    }
    // Both TV full-screen entries are rewritten together when either remembered value differs.
    if (present != m_tv_window_present_shown || full != m_tv_fullscreen_shown) {
        (void)host.set_menu_entry_enabled(k_toggle_tv_fullscreen, present);
        (void)host.set_menu_entry_checked(k_toggle_tv_fullscreen, full);
        m_tv_window_present_shown = present;
        m_tv_fullscreen_shown = full;
    }
}

void start_menu_state_watcher(Host& host) {
    expect_main_thread();
    // Held through a shared pointer so that every copy of the callback the host keeps updates one
    // remembered state.
    auto watcher = std::make_shared<MenuStateWatcher>();
    host.watch_windows([watcher](Host& changed) { watcher->update(changed); });
}

} // namespace velm
