// The TV window's address and placement, opening against focusing, and its full screen asked for
// by a page.
#include "core/ui/tv_window.h"

#include "core/ui/full_screen.h"
#include "core/ui/menus.h"
#include "tests/core/fake_host.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using test::FakeHost;
using test::IsolatedHome;

ShellConfig saved(std::optional<std::string> url) {
    return ShellConfig{.server_url = std::move(url), .server_launch = std::nullopt};
}

TEST(TvWindowUrl, TheSavedAddressWithoutTrailingSlashesThenTv) {
    struct Case {
        std::optional<std::string> saved;
        std::optional<std::string> url;
    };
    const Case cases[] = {
        {"http://192.168.1.50:4200", "http://192.168.1.50:4200/tv"},
        {"http://192.168.1.50:4200/", "http://192.168.1.50:4200/tv"},
        {"http://192.168.1.50:4200//", "http://192.168.1.50:4200/tv"},
        {"https://shop.example", "https://shop.example/tv"},
        {"http://10.0.0.2:4200/shop", "http://10.0.0.2:4200/shop/tv"},
        {std::nullopt, "http://127.0.0.1:4200/tv"},
        {"", "http://127.0.0.1:4200/tv"},
        // Only slashes is no address: nothing parses.
        {"///", std::nullopt},
        {"192.168.1.50:4200", std::nullopt},
        {"http://exa mple:4200", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tv_window_url(saved(c.saved)), c.url) << c.saved.value_or("(none)");
}

WindowOptions window(std::string label, std::string url) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    return options;
}

// A monitor of 1920 x 1080 physical pixels at a physical corner; the window system places
// windows in physical units divided by the scale.
Monitor monitor(int x, int y, int scale = 1) {
    return Monitor{.name = "m",
                   .x = x,
                   .y = y,
                   .width = 1920,
                   .height = 1080,
                   .scale_factor = static_cast<double>(scale),
                   .window_origin = WindowPosition{x / scale, y / scale}};
}

class TvWindow : public ::testing::Test {
protected:
    void save(std::string url) {
        ASSERT_TRUE(save_config_file(app_identity(Role::Admin), saved(std::move(url))).ok());
    }
    void open() { open_tv_window(host, app_identity(Role::Admin)); }

    IsolatedHome home;
    FakeHost host;
};

TEST_F(TvWindow, OpensOnTheConfiguredServerWithItsOwnMenuAndTheAdminIdentity) {
    save("http://192.168.1.50:4200//");
    ASSERT_TRUE(host.create_window(window("main", "http://192.168.1.50:4200/admin")).ok());
    open();

    const auto* tv = host.find("tv");
    ASSERT_NE(tv, nullptr);
    EXPECT_EQ(tv->options.url, "http://192.168.1.50:4200/tv");
    EXPECT_EQ(tv->options.title, "Velm TV");
    EXPECT_EQ(tv->options.width, 1280);
    EXPECT_EQ(tv->options.height, 720);
    EXPECT_EQ(tv->menu, build_tv_window_menu());
    EXPECT_EQ(tv->options.init_scripts,
              std::vector<std::string>{*shell_identity_script("2.0.0", Role::Admin)});
    EXPECT_FALSE(tv->fullscreen);
    EXPECT_FALSE(tv->options.on_new_window);
}

TEST_F(TvWindow, AnOpenTvWindowIsFocusedAndNoSecondOneOpens) {
    ASSERT_TRUE(host.create_window(window("main", "velm://localhost/")).ok());
    open();
    ASSERT_TRUE(host.focus_window("main").ok());
    // Even an address that no longer parses: the open window is not checked again.
    save("not a url");
    open();
    EXPECT_EQ(host.windows.size(), 2u);
    EXPECT_TRUE(host.find("tv")->focused);
    EXPECT_FALSE(host.find("main")->focused);
    EXPECT_EQ(host.find("tv")->options.url, "http://127.0.0.1:4200/tv");
}

TEST_F(TvWindow, AnUnparsableAddressOpensNothing) {
    save("not a url");
    open();
    EXPECT_FALSE(host.has_window("tv"));
}

TEST_F(TvWindow, PlacedAtTheCornerOfTheSecondMonitorElseTheOnlyOne) {
    struct Case {
        std::vector<Monitor> monitors;
        std::optional<std::pair<int, int>> corner;
    };
    const Case cases[] = {
        {{monitor(0, 0), monitor(1920, 0), monitor(3840, 0)}, std::pair{1920, 0}},
        {{monitor(0, 0), monitor(-1280, 200)}, std::pair{-1280, 200}},
        {{monitor(100, 50)}, std::pair{100, 50}},
        {{}, std::nullopt},
        // At twice the scale the second monitor starts at 1920 physical pixels, which is 960
        // in the units a window is placed in: 1920 there is one monitor too far.
        {{monitor(0, 0, 2), monitor(1920, 0, 2)}, std::pair{960, 0}},
        {{monitor(0, 0, 2), monitor(3840, 0, 2)}, std::pair{1920, 0}},
        {{monitor(0, 0, 2), monitor(0, 2160, 2)}, std::pair{0, 1080}},
    };
    for (const Case& c : cases) {
        FakeHost fresh;
        fresh.monitor_list = c.monitors;
        ASSERT_TRUE(fresh.create_window(window("main", "velm://localhost/")).ok());
        open_tv_window(fresh, app_identity(Role::Admin));
        const auto& position = fresh.find("tv")->options.position;
        ASSERT_EQ(position.has_value(), c.corner.has_value());
        if (position) {
            EXPECT_EQ((std::pair{position->x, position->y}), *c.corner);
        }
    }
    // Without a main window there is no list to choose from.
    FakeHost alone;
    alone.monitor_list = {monitor(0, 0), monitor(1920, 0)};
    open_tv_window(alone, app_identity(Role::Admin));
    ASSERT_TRUE(alone.has_window("tv"));
    EXPECT_FALSE(alone.find("tv")->options.position.has_value());
}

TEST_F(TvWindow, AFailedCreationIsSilentAndTheNextRequestTriesAgain) {
    host.fail_window_creation = true;
    open();
    EXPECT_FALSE(host.has_window("tv"));
    host.fail_window_creation = false;
    open();
    EXPECT_TRUE(host.has_window("tv"));
}

// Windowed there, it would land over the admin's window: it opens filling the second monitor,
// windowed in its menus' and pages' eyes, its menu bar shown.
TEST_F(TvWindow, WhereWindowsCannotBePlacedItOpensWindowedFillingTheSecondMonitor) {
    struct Case {
        bool places;
        std::vector<Monitor> monitors;
        std::optional<std::size_t> fullscreen_on;
    };
    const Case cases[] = {
        {false, {monitor(0, 0), monitor(1920, 0)}, 1},
        {false, {monitor(0, 0), monitor(1920, 0), monitor(3840, 0)}, 1},
        {false, {monitor(0, 0, 2), monitor(1920, 0, 2)}, 1},
        // One monitor: the admin's window is on it too, so the TV window opens as a window.
        {false, {monitor(0, 0)}, std::nullopt},
        {false, {}, std::nullopt},
        // Placed by us, it opens windowed at the second monitor's corner as before.
        {true, {monitor(0, 0), monitor(1920, 0)}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeHost fresh;
        fresh.places = c.places;
        fresh.monitor_list = c.monitors;
        ASSERT_TRUE(fresh.create_window(window("main", "velm://localhost/")).ok());
        open_tv_window(fresh, app_identity(Role::Admin));
        const auto* tv = fresh.find("tv");
        ASSERT_NE(tv, nullptr);
        EXPECT_EQ(tv->options.fullscreen_on, c.fullscreen_on) << c.monitors.size();
        EXPECT_EQ(tv->fullscreen, c.fullscreen_on.has_value());
        EXPECT_TRUE(tv->menu_bar_visible);
        EXPECT_FALSE(window_in_fullscreen(fresh, "tv").value());
    }
}

// A page's "/tv?fullscreen=1": the TV window ends in full screen however it opened, and an open
// one toggles.
TEST_F(TvWindow, APageRequestForFullScreenOpensInFullScreenAndTogglesAnOpenWindow) {
    for (bool places : {true, false}) {
        FakeHost fresh;
        fresh.places = places;
        fresh.monitor_list = {monitor(0, 0), monitor(1920, 0)};
        ASSERT_TRUE(fresh.create_window(window("main", "velm://localhost/")).ok());
        for (bool full : {true, false, true}) {
            toggle_tv_window_fullscreen(fresh, app_identity(Role::Admin));
            ASSERT_TRUE(fresh.has_window("tv"));
            EXPECT_EQ(window_in_fullscreen(fresh, "tv").value(), full) << places;
            EXPECT_EQ(fresh.find("tv")->menu_bar_visible, !full) << places;
            // Where the window system places windows itself, never off the second monitor.
            if (!places)
                EXPECT_EQ(fresh.find("tv")->fullscreen_monitor, std::optional<std::size_t>(1));
        }
        // The menu's way: opened, then toggled, toggled.
        ASSERT_TRUE(fresh.close_window("tv").ok());
        open_tv_window(fresh, app_identity(Role::Admin));
        for (bool full : {true, false}) {
            toggle_window_fullscreen(fresh, "tv");
            EXPECT_EQ(window_in_fullscreen(fresh, "tv").value(), full) << places;
            if (!places)
                EXPECT_EQ(fresh.find("tv")->fullscreen_monitor, std::optional<std::size_t>(1));
        }
    }
    // Nothing to open: nothing happens.
    save("not a url");
    toggle_tv_window_fullscreen(host, app_identity(Role::Admin));
    EXPECT_FALSE(host.has_window("tv"));
}

} // namespace
} // namespace velm
