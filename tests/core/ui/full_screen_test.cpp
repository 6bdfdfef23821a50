// Every full-screen switch: the generic toggle and the monitor each window fills, the TV role's
// toggle and its keys.
#include "core/ui/full_screen.h"

#include "tests/core/fake_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velm {
namespace {

using test::FakeHost;

WindowOptions window(std::string label, std::string url) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    return options;
}

Monitor monitor(int x, int y, int scale = 1) {
    return Monitor{.name = "m",
                   .x = x,
                   .y = y,
                   .width = 1920,
                   .height = 1080,
                   .scale_factor = static_cast<double>(scale),
                   .window_origin = WindowPosition{x / scale, y / scale}};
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

TEST(ToggleWindowFullscreen, WhereWindowsArePlacedTheTvWindowFillsTheMonitorItStandsOn) {
    // The window system fills the monitor the window is on: wherever a person moved it.
    FakeHost host;
    host.monitor_list = {monitor(0, 0), monitor(1920, 0), monitor(3840, 0)};
    ASSERT_TRUE(host.create_window(window("main", "http://127.0.0.1:4200/admin")).ok());
    ASSERT_TRUE(host.create_window(window("tv", "http://127.0.0.1:4200/tv")).ok());
    toggle_window_fullscreen(host, "tv");
    EXPECT_TRUE(host.find("tv")->fullscreen);
    EXPECT_EQ(host.find("tv")->fullscreen_monitor, std::nullopt);
    toggle_window_fullscreen(host, "tv");
    EXPECT_FALSE(host.find("tv")->fullscreen);
}

// Out of the window system's full screen the compositor would put the TV window over the
// admin's: held on the second monitor, only its menu bar says whether it is in full screen.
TEST(ToggleWindowFullscreen, WhereWindowsCannotBePlacedTheTvWindowKeepsToTheSecondMonitor) {
    struct Case {
        std::vector<Monitor> monitors;
        std::optional<std::size_t> chosen; // nothing: wherever the window system puts it
    };
    const Case cases[] = {
        {{monitor(0, 0), monitor(1920, 0), monitor(3840, 0)}, 1},
        {{monitor(0, 0, 2), monitor(1920, 0, 2)}, 1},
        // Alone on the only monitor: full screen as the window system does it.
        {{monitor(0, 0)}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeHost host;
        host.places = false;
        host.monitor_list = c.monitors;
        ASSERT_TRUE(host.create_window(window("main", "http://127.0.0.1:4200/admin")).ok());
        ASSERT_TRUE(host.create_window(window("tv", "http://127.0.0.1:4200/tv")).ok());
        for (bool full : {true, false, true, false}) {
            toggle_window_fullscreen(host, "tv");
            EXPECT_EQ(window_in_fullscreen(host, "tv").value(), full) << c.monitors.size();
            EXPECT_EQ(host.find("tv")->menu_bar_visible, !full);
            // The window system's own state: held on the chosen monitor either way.
            EXPECT_EQ(host.find("tv")->fullscreen, full || c.chosen.has_value());
            EXPECT_EQ(host.find("tv")->fullscreen_monitor, c.chosen) << c.monitors.size();
        }
    }
    // Without the main window the TV window's own list serves.
    FakeHost alone;
    alone.places = false;
    alone.monitor_list = {monitor(0, 0), monitor(1920, 0)};
    ASSERT_TRUE(alone.create_window(window("tv", "http://127.0.0.1:4200/tv")).ok());
    toggle_window_fullscreen(alone, "tv");
    EXPECT_EQ(alone.find("tv")->fullscreen_monitor, std::optional<std::size_t>(1));
    // Whatever the window system was asked before, a hidden bar there is full screen, a shown
    // one windowed; and a window out of the window system's full screen is windowed.
    ASSERT_TRUE(alone.set_menu_bar_visible("tv", true).ok());
    EXPECT_FALSE(window_in_fullscreen(alone, "tv").value());
    ASSERT_TRUE(alone.set_fullscreen("tv", false).ok());
    ASSERT_TRUE(alone.set_menu_bar_visible("tv", false).ok());
    EXPECT_FALSE(window_in_fullscreen(alone, "tv").value());
    toggle_window_fullscreen(alone, "tv");
    EXPECT_TRUE(window_in_fullscreen(alone, "tv").value());
    EXPECT_EQ(alone.find("tv")->fullscreen_monitor, std::optional<std::size_t>(1));
    EXPECT_FALSE(window_in_fullscreen(alone, "nothing").ok());
    // The main window keeps the monitor it is on.
    FakeHost tv_role;
    tv_role.places = false;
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
