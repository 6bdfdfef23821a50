// The TV window's address and placement, opening against focusing, the full-screen toggles and
// the TV role's keys.
#include "core/ui/tv_window.h"

#include "core/ui/menus.h"
#include "tests/core/fake_host.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

TEST(ToggleWindowFullscreen, FlipsFullScreenAndHidesTheBarOnlyInFullScreen) {
    FakeHost host;
    ASSERT_TRUE(host.create_window(window("tv", "http://127.0.0.1:4200/tv")).ok());
    toggle_window_fullscreen(host, "tv");
    EXPECT_TRUE(host.find("tv")->fullscreen);
    EXPECT_FALSE(host.find("tv")->menu_bar_visible);
    toggle_window_fullscreen(host, "tv");
    EXPECT_FALSE(host.find("tv")->fullscreen);
    EXPECT_TRUE(host.find("tv")->menu_bar_visible);

    toggle_window_fullscreen(host, "nothing");
    EXPECT_EQ(host.windows.size(), 1u);
}

TEST(ToggleWindowFullscreen, TheTvWindowFillsTheSecondMonitorElseTheOnlyOne) {
    struct Case {
        std::vector<Monitor> monitors;
        std::optional<std::size_t> chosen; // nothing: wherever the window system puts it
    };
    const Case cases[] = {
        {{monitor(0, 0), monitor(1920, 0), monitor(3840, 0)}, 1},
        {{monitor(0, 0, 2), monitor(1920, 0, 2)}, 1},
        {{monitor(0, 0)}, 0},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.monitor_list = c.monitors;
        ASSERT_TRUE(host.create_window(window("main", "http://127.0.0.1:4200/admin")).ok());
        ASSERT_TRUE(host.create_window(window("tv", "http://127.0.0.1:4200/tv")).ok());
        toggle_window_fullscreen(host, "tv");
        EXPECT_TRUE(host.find("tv")->fullscreen);
        EXPECT_EQ(host.find("tv")->fullscreen_monitor, c.chosen) << c.monitors.size();
        toggle_window_fullscreen(host, "tv");
        EXPECT_FALSE(host.find("tv")->fullscreen);
    }
    // Without the main window the TV window's own list serves.
    FakeHost alone;
    alone.monitor_list = {monitor(0, 0), monitor(1920, 0)};
    ASSERT_TRUE(alone.create_window(window("tv", "http://127.0.0.1:4200/tv")).ok());
    toggle_window_fullscreen(alone, "tv");
    EXPECT_EQ(alone.find("tv")->fullscreen_monitor, std::optional<std::size_t>(1));
    // The main window keeps the monitor it is on.
    FakeHost tv_role;
    tv_role.monitor_list = {monitor(0, 0), monitor(1920, 0)};
    ASSERT_TRUE(tv_role.create_window(window("main", "http://127.0.0.1:4200/tv")).ok());
    toggle_window_fullscreen(tv_role, "main");
    EXPECT_TRUE(tv_role.find("main")->fullscreen);
    EXPECT_EQ(tv_role.find("main")->fullscreen_monitor, std::nullopt);
}

TEST(ToggleMainFullscreen, EscapeIsCaughtExactlyWhileInFullScreen) {
    FakeHost host;
    register_tv_shortcuts(host);
    ASSERT_TRUE(host.create_window(window("main", "velm://localhost/")).ok());
    EXPECT_TRUE(host.catches(ShellKey::F11));
    EXPECT_FALSE(host.catches(ShellKey::Escape));

    toggle_main_fullscreen(host);
    EXPECT_TRUE(host.find("main")->fullscreen);
    EXPECT_FALSE(host.find("main")->menu_bar_visible);
    EXPECT_TRUE(host.catches(ShellKey::Escape));

    toggle_main_fullscreen(host);
    EXPECT_FALSE(host.find("main")->fullscreen);
    EXPECT_TRUE(host.find("main")->menu_bar_visible);
    EXPECT_FALSE(host.catches(ShellKey::Escape));
    EXPECT_TRUE(host.catches(ShellKey::F11));

    // No main window: Escape is let go.
    ASSERT_TRUE(host.catch_key(ShellKey::Escape, true).ok());
    ASSERT_TRUE(host.close_window("main").ok());
    toggle_main_fullscreen(host);
    EXPECT_FALSE(host.catches(ShellKey::Escape));
}

TEST(ShellKeys, ActOnlyWhileTheMainWindowHasTheFocus) {
    struct Case {
        bool focused;
        bool fullscreen;
        ShellKey key;
        bool fullscreen_after;
    };
    const Case cases[] = {
        {true, false, ShellKey::F11, true},
        {true, true, ShellKey::F11, false},
        {true, true, ShellKey::Escape, false},
        // Escape while windowed changes nothing, and nothing works without the focus.
        {true, false, ShellKey::Escape, false},
        {false, false, ShellKey::F11, false},
        {false, true, ShellKey::Escape, true},
    };
    for (const Case& c : cases) {
        FakeHost host;
        ASSERT_TRUE(host.create_window(window("main", "velm://localhost/")).ok());
        host.find("main")->focused = c.focused;
        host.find("main")->fullscreen = c.fullscreen;
        act_on_shell_key(host, c.key);
        EXPECT_EQ(host.find("main")->fullscreen, c.fullscreen_after);
    }
}

TEST(ShellKeys, APressActsOnAThreadOfItsOwn) {
    FakeHost host;
    ASSERT_TRUE(host.create_window(window("main", "velm://localhost/")).ok());
    host.find("main")->focused = true;
    on_shell_key(host, ShellKey::F11);
    // Catching Escape is the worker's last touch of the host.
    bool caught = false;
    for (int i = 0; i < 500 && !caught; ++i) {
        caught = host.catches(ShellKey::Escape);
        if (!caught)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(caught);
    EXPECT_TRUE(host.find("main")->fullscreen);
}

} // namespace
} // namespace velm
