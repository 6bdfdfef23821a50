// The role menus as the user sees them, which addresses count as the admin area, and the
// watcher that keeps the admin's TV entries in step with the windows.
#include "core/ui/menus.h"

#include "tests/core/fake_host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

using test::FakeHost;

struct Shown {
    std::string id;
    std::string text;
    MenuEntryKind kind;
    bool enabled;
    bool checked;
    bool operator==(const Shown&) const = default;
};

std::vector<Shown> shown(const Menu& menu) {
    std::vector<Shown> out;
    for (const MenuEntry& e : menu)
        out.push_back(Shown{e.id, e.text, e.kind, e.enabled, e.checked});
    return out;
}

const Shown k_updates{"check_updates", "Check for Updates...", MenuEntryKind::Plain, true, false};
const Shown k_fullscreen{"toggle_fullscreen", "Toggle Full Screen", MenuEntryKind::Plain, true,
                         false};

TEST(Menus, EachRoleHasItsEntriesInOrderWithTheirInitialState) {
    EXPECT_EQ(
        shown(build_menu(Role::Admin)),
        (std::vector<Shown>{
            {"open_tv_window", "Open TV window", MenuEntryKind::Plain, false, false},
            {"toggle_tv_fullscreen", "Toggle TV Full Screen", MenuEntryKind::Check, false, false},
            k_updates,
        }));
    EXPECT_EQ(shown(build_menu(Role::Client)),
              (std::vector<Shown>{
                  {"change_server", "Change Server Address...", MenuEntryKind::Plain, true, false},
                  k_updates,
              }));
    EXPECT_EQ(shown(build_menu(Role::Tv)), (std::vector<Shown>{k_fullscreen, k_updates}));
    EXPECT_EQ(shown(build_tv_window_menu()), (std::vector<Shown>{k_fullscreen, k_updates}));
}

TEST(Menus, TheDotsAreThreeFullStopsNotAnEllipsis) {
    for (Role role : {Role::Admin, Role::Client, Role::Tv})
        for (const MenuEntry& entry : build_menu(role))
            EXPECT_EQ(entry.text.find("\u2026"), std::string::npos) << entry.text;
}

TEST(IsAdminPage, ThePathsOfTheAdminAreaAndNothingElse) {
    struct Case {
        const char* url;
        bool admin;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4200/admin", true},
        {"http://127.0.0.1:4200/admin/", true},
        {"http://127.0.0.1:4200/admin/orders", true},
        {"http://127.0.0.1:4200/admin/loginx", true},
        {"https://shop.example/admin/orders?tab=2#top", true},
        {"http://127.0.0.1:4200/admin?next=/admin/login", true},
        {"HTTP://127.0.0.1:4200/admin/orders", true},
        {"http://127.0.0.1:4200/admin/login", false},
        {"http://127.0.0.1:4200/admin/login/", false},
        {"http://127.0.0.1:4200/admin/login/reset", false},
        {"http://127.0.0.1:4200/admin/login?next=/admin", false},
        {"http://127.0.0.1:4200/administrator", false},
        {"http://127.0.0.1:4200/admins", false},
        {"http://127.0.0.1:4200/", false},
        {"http://127.0.0.1:4200", false},
        {"http://127.0.0.1:4200/tv", false},
        {"http://127.0.0.1:4200/x/admin", false},
        // Not http or https, or no address at all.
        {"velm://localhost/admin", false},
        {"file:///admin", false},
        {"ftp://127.0.0.1/admin", false},
        {"about:blank", false},
        {"/admin", false},
        {"", false},
        {"http://exa mple/admin", false},
        {"http://[::1/admin", false},
        {"not a url at all", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_admin_page(c.url), c.admin) << c.url;
    EXPECT_FALSE(is_admin_page(std::string("http://127.0.0.1:4200/admin\0x", 29)));
}

WindowOptions window(std::string label, std::string url) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    return options;
}

const MenuEntry& entry_of(FakeHost& host, std::string_view id) {
    for (const MenuEntry& e : *host.application_menu)
        if (e.id == id)
            return e;
    throw std::runtime_error("no entry");
}

TEST(MenuStateWatcher, OpenTvWindowFollowsTheMainWindowsAddress) {
    FakeHost host;
    ASSERT_TRUE(host.set_application_menu(build_menu(Role::Admin)).ok());
    start_menu_state_watcher(host);
    ASSERT_TRUE(host.create_window(window("main", "velm://localhost/")).ok());
    host.windows_changed();
    EXPECT_FALSE(entry_of(host, "open_tv_window").enabled);

    const std::pair<const char*, bool> steps[] = {
        {"http://127.0.0.1:4200/admin/login", false},
        {"http://127.0.0.1:4200/admin/orders", true},
        {"http://127.0.0.1:4200/admin/customers", true},
        {"http://127.0.0.1:4200/admin/login", false},
        {"http://127.0.0.1:4200/admin", true},
    };
    for (const auto& [url, enabled] : steps) {
        ASSERT_TRUE(host.navigate("main", url).ok());
        host.windows_changed();
        EXPECT_EQ(entry_of(host, "open_tv_window").enabled, enabled) << url;
    }

    // The main window gone: nothing to open a TV window from.
    ASSERT_TRUE(host.close_window("main").ok());
    host.windows_changed();
    EXPECT_FALSE(entry_of(host, "open_tv_window").enabled);
}

TEST(MenuStateWatcher, ToggleTvFullScreenFollowsTheTvWindow) {
    FakeHost host;
    ASSERT_TRUE(host.set_application_menu(build_menu(Role::Admin)).ok());
    start_menu_state_watcher(host);
    auto tv = [&] { return entry_of(host, "toggle_tv_fullscreen"); };

    ASSERT_TRUE(host.create_window(window("tv", "http://127.0.0.1:4200/tv")).ok());
    host.windows_changed();
    EXPECT_TRUE(tv().enabled);
    EXPECT_FALSE(tv().checked);

    ASSERT_TRUE(host.set_fullscreen("tv", true).ok());
    host.windows_changed();
    EXPECT_TRUE(tv().enabled);
    EXPECT_TRUE(tv().checked);

    // Closed while in full screen: disabled and unchecked together.
    ASSERT_TRUE(host.close_window("tv").ok());
    host.windows_changed();
    EXPECT_FALSE(tv().enabled);
    EXPECT_FALSE(tv().checked);
}

// Where the TV window is held in full screen on the second monitor, the check follows its own
// states there, not the window system's.
TEST(MenuStateWatcher, ToggleTvFullScreenFollowsTheTvWindowHeldOnTheSecondMonitor) {
    FakeHost host;
    host.places = false;
    for (int x : {0, 1920})
        host.monitor_list.push_back(Monitor{.name = "m",
                                            .x = x,
                                            .y = 0,
                                            .width = 1920,
                                            .height = 1080,
                                            .scale_factor = 1,
                                            .window_origin = WindowPosition{x, 0}});
    ASSERT_TRUE(host.set_application_menu(build_menu(Role::Admin)).ok());
    start_menu_state_watcher(host);
    auto tv = [&] { return entry_of(host, "toggle_tv_fullscreen"); };
    ASSERT_TRUE(host.create_window(window("main", "http://127.0.0.1:4200/admin/x")).ok());
    WindowOptions held = window("tv", "http://127.0.0.1:4200/tv");
    held.fullscreen_on = 1;
    ASSERT_TRUE(host.create_window(held).ok());
    host.windows_changed();
    EXPECT_TRUE(tv().enabled);
    EXPECT_FALSE(tv().checked);
    for (bool full : {true, false}) {
        ASSERT_TRUE(host.set_menu_bar_visible("tv", !full).ok());
        host.windows_changed();
        EXPECT_EQ(tv().checked, full);
    }
}

TEST(MenuStateWatcher, AppliesOnlyWhatDiffersFromWhatItLastApplied) {
    FakeHost host;
    ASSERT_TRUE(host.set_application_menu(build_menu(Role::Admin)).ok());
    MenuStateWatcher watcher;
    ASSERT_TRUE(host.create_window(window("main", "http://127.0.0.1:4200/admin/x")).ok());
    watcher.update(host);
    ASSERT_TRUE(entry_of(host, "open_tv_window").enabled);

    // The same state again is not applied again.
    ASSERT_TRUE(host.set_menu_entry_enabled("open_tv_window", false).ok());
    watcher.update(host);
    EXPECT_FALSE(entry_of(host, "open_tv_window").enabled);
}

} // namespace
} // namespace velm
