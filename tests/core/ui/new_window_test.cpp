// The admin main window's answer to a page asking for a new window: the decision from the
// address, and what it does to the TV window.
#include "core/ui/new_window.h"

#include "core/text/url.h"
#include "tests/core/fake_host.h"
#include "tests/core/test_support.h"

#include <chrono>
#include <gtest/gtest.h>

namespace velm {
namespace {

using test::FakeHost;
using test::IsolatedHome;

TEST(NewWindowAction, ThePathDecidesAndAFullscreenPairTogglesFullScreen) {
    using enum NewWindowAction;
    struct Case {
        const char* url;
        NewWindowAction action;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4200/tv", OpenTvWindow},
        {"http://127.0.0.1:4200/tv/", OpenTvWindow},
        {"http://127.0.0.1:4200/tv?fullscreen=1", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv/?fullscreen=1", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv?a=b&fullscreen=1", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv?fullscreen=0&fullscreen=1", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv?full%73creen=1", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv?fullscreen=%31", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv?fullscreen=1#frag", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv?fullscreen=true", OpenTvWindow},
        {"http://127.0.0.1:4200/tv?fullscreen=01", OpenTvWindow},
        {"http://127.0.0.1:4200/tv?fullscreen+=1", OpenTvWindow},
        {"http://127.0.0.1:4200/tv?fullscreen=1+", OpenTvWindow},
        {"http://127.0.0.1:4200/tv?fullscreen", OpenTvWindow},
        {"http://127.0.0.1:4200/tv?xfullscreen=1", OpenTvWindow},
        {"http://127.0.0.1:4200/tv#fullscreen=1", OpenTvWindow},
        // Any host and scheme: the TV window always comes from the configuration.
        {"https://elsewhere.example/tv", OpenTvWindow},
        {"velm://localhost/tv?fullscreen=1", ToggleTvFullscreen},
        {"http://127.0.0.1:4200/tv/x?fullscreen=1", Nothing},
        {"http://127.0.0.1:4200/tvx", Nothing},
        {"http://127.0.0.1:4200/TV", Nothing},
        {"http://127.0.0.1:4200/%74v", Nothing},
        {"http://127.0.0.1:4200/admin/orders", Nothing},
        {"https://example.com/", Nothing},
        {"about:blank", Nothing},
        {"", Nothing},
        {"javascript:open('/tv')", Nothing},
    };
    for (const Case& c : cases)
        EXPECT_EQ(new_window_action(c.url), c.action) << c.url;
}

TEST(FormPairs, DecodesNamesAndValuesInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(form_pairs("a=b&c=d"), (Pairs{{"a", "b"}, {"c", "d"}}));
    EXPECT_EQ(form_pairs("a+b=c%20d&&e&=f&g=h=i"),
              (Pairs{{"a b", "c d"}, {"e", ""}, {"", "f"}, {"g", "h=i"}}));
    EXPECT_EQ(form_pairs("%2B=%26&bad=%zz&cut=%4"),
              (Pairs{{"+", "&"}, {"bad", "%zz"}, {"cut", "%4"}}));
    EXPECT_EQ(form_pairs("nul=%00"), (Pairs{{"nul", std::string(1, '\0')}}));
    EXPECT_EQ(form_pairs(""), Pairs{});
}

class PageWindowRequest : public ::testing::Test {
protected:
    // A request after a person's click, two seconds after the previous one unless told.
    void request(const char* url, bool user_gesture = true,
                 std::chrono::milliseconds after = std::chrono::seconds(2)) {
        now += after;
        on_new_window_request(host, app_identity(Role::Admin),
                              NewWindowRequest{.url = url, .user_gesture = user_gesture}, pace,
                              now);
    }

    IsolatedHome home;
    FakeHost host;
    TvRequestPace pace;
    TvRequestPace::Clock::time_point now{};
};

TEST_F(PageWindowRequest, TvOpensTheTvWindowAndTheFullscreenPairTogglesIt) {
    request("http://127.0.0.1:4200/tv?fullscreen=1");
    ASSERT_TRUE(host.has_window("tv"));
    EXPECT_TRUE(host.find("tv")->fullscreen);
    EXPECT_FALSE(host.find("tv")->menu_bar_visible);

    // Open and in full screen: back to windowed, and not focused for it.
    host.find("tv")->focused = false;
    request("http://127.0.0.1:4200/tv?fullscreen=1");
    EXPECT_FALSE(host.find("tv")->fullscreen);
    EXPECT_TRUE(host.find("tv")->menu_bar_visible);
    EXPECT_FALSE(host.find("tv")->focused);

    // Plain /tv only focuses it.
    request("http://10.9.9.9/tv/");
    EXPECT_TRUE(host.find("tv")->focused);
    EXPECT_FALSE(host.find("tv")->fullscreen);
    EXPECT_EQ(host.windows.size(), 1u);
    EXPECT_EQ(host.find("tv")->options.url, "http://127.0.0.1:4200/tv");
}

TEST_F(PageWindowRequest, AnythingElseOpensNothing) {
    for (const char* url : {"http://127.0.0.1:4200/tvx", "https://example.com/",
                            "http://127.0.0.1:4200/tv/x?fullscreen=1", "about:blank"})
        request(url);
    EXPECT_TRUE(host.windows.empty());
}

// A shop page may open the TV window from a timer, after an await or at load: that opens it, but
// without the keyboard. Once it is open, a script on its own may put it into full screen, which
// takes nothing from the admin, but neither brings it forward nor takes it out of full screen,
// however often it asks.
TEST_F(PageWindowRequest, AScriptOnItsOwnOpensTheTvWindowUnfocusedAndOnlyEverIntoFullScreen) {
    using std::chrono::milliseconds;
    request("http://127.0.0.1:4200/tv", false);
    ASSERT_TRUE(host.has_window("tv"));
    EXPECT_FALSE(host.find("tv")->options.takes_focus);
    EXPECT_FALSE(host.find("tv")->focused);
    request("http://127.0.0.1:4200/tv?fullscreen=1", false, milliseconds(10));
    EXPECT_TRUE(host.find("tv")->fullscreen);
    EXPECT_FALSE(host.find("tv")->menu_bar_visible);
    for (int i = 0; i < 20; ++i) {
        request("http://127.0.0.1:4200/tv", false, milliseconds(250));
        request("http://127.0.0.1:4200/tv?fullscreen=1", false, milliseconds(250));
    }
    EXPECT_FALSE(host.find("tv")->focused);
    EXPECT_TRUE(host.find("tv")->fullscreen) << "a script took it out of full screen";
    EXPECT_EQ(host.windows.size(), 1u);

    // Closed: the next script request opens it again, at most once a second, and the full-screen
    // pair opens it straight into full screen, still without the keyboard.
    (void)host.close_window("tv");
    request("http://127.0.0.1:4200/tv", false);
    ASSERT_TRUE(host.has_window("tv"));
    (void)host.close_window("tv");
    request("http://127.0.0.1:4200/tv", false, milliseconds(500));
    EXPECT_FALSE(host.has_window("tv")) << "within the second of the last opening";
    request("http://127.0.0.1:4200/tv?fullscreen=1", false, milliseconds(10));
    ASSERT_TRUE(host.has_window("tv"));
    EXPECT_FALSE(host.find("tv")->options.takes_focus);
    EXPECT_TRUE(host.find("tv")->fullscreen);
    request("http://127.0.0.1:4200/tv?fullscreen=1", false);
    EXPECT_TRUE(host.find("tv")->fullscreen) << "a script flipped an open window back";
    (void)host.close_window("tv");

    // A person's click opens it with the focus.
    request("http://127.0.0.1:4200/tv");
    ASSERT_TRUE(host.has_window("tv"));
    EXPECT_TRUE(host.find("tv")->options.takes_focus);
    (void)host.close_window("tv");

    // With a click: once, then not again within the second, whatever the page asks.
    request("http://127.0.0.1:4200/tv");
    ASSERT_TRUE(host.has_window("tv"));
    host.find("tv")->focused = false;
    request("http://127.0.0.1:4200/tv", true, milliseconds(250));
    request("http://127.0.0.1:4200/tv", true, milliseconds(700));
    EXPECT_FALSE(host.find("tv")->focused);
    request("http://127.0.0.1:4200/tv", true, milliseconds(50));
    EXPECT_TRUE(host.find("tv")->focused) << "a second after the last one it acted on";

    // Full screen keeps a pace of its own: a click on another control may toggle it at once.
    request("http://127.0.0.1:4200/tv?fullscreen=1", true, milliseconds(10));
    EXPECT_TRUE(host.find("tv")->fullscreen);
    for (int i = 0; i < 9; ++i)
        request("http://127.0.0.1:4200/tv?fullscreen=1", true, milliseconds(100));
    EXPECT_TRUE(host.find("tv")->fullscreen) << "a burst of clicks flipped it back";
    request("http://127.0.0.1:4200/tv?fullscreen=1", true, milliseconds(100));
    EXPECT_FALSE(host.find("tv")->fullscreen);
    host.find("tv")->focused = false;
    request("http://127.0.0.1:4200/tv?fullscreen=1", false);
    EXPECT_TRUE(host.find("tv")->fullscreen) << "a script puts a windowed one into full screen";
    EXPECT_FALSE(host.find("tv")->focused);
    EXPECT_EQ(host.windows.size(), 1u);
}

// Where the window system places windows itself the TV window stays in the window system's full
// screen on the second monitor; a script sees it windowed there while its menu bar shows.
TEST_F(PageWindowRequest, WhereWindowsCannotBePlacedAScriptSeesTheTvWindowsOwnStates) {
    host.places = false;
    for (int x : {0, 1920})
        host.monitor_list.push_back(Monitor{.name = "m",
                                            .x = x,
                                            .y = 0,
                                            .width = 1920,
                                            .height = 1080,
                                            .scale_factor = 1,
                                            .window_origin = WindowPosition{x, 0}});
    WindowOptions main;
    main.label = "main";
    main.url = "velm://localhost/";
    ASSERT_TRUE(host.create_window(main).ok());
    request("http://127.0.0.1:4200/tv", false);
    ASSERT_TRUE(host.has_window("tv"));
    EXPECT_TRUE(host.find("tv")->menu_bar_visible);
    request("http://127.0.0.1:4200/tv?fullscreen=1", false);
    EXPECT_FALSE(host.find("tv")->menu_bar_visible);
    request("http://127.0.0.1:4200/tv?fullscreen=1", false);
    EXPECT_FALSE(host.find("tv")->menu_bar_visible) << "a script took it out of full screen";
    request("http://127.0.0.1:4200/tv?fullscreen=1", true);
    EXPECT_TRUE(host.find("tv")->menu_bar_visible);
    EXPECT_TRUE(host.find("tv")->fullscreen);
    EXPECT_EQ(host.find("tv")->fullscreen_monitor, std::optional<std::size_t>(1));
}

TEST(TvRequestPace, OnlyWhatActsCountsAgainstTheSecond) {
    TvRequestPace pace;
    TvRequestPace::Clock::time_point t{};
    const auto open = TvWindowShown::FullScreen, closed = TvWindowShown::Closed;
    // Refused requests and requests for other addresses leave the second untouched.
    EXPECT_FALSE(pace.admit(NewWindowAction::OpenTvWindow, false, open, t));
    EXPECT_FALSE(pace.admit(NewWindowAction::OpenTvWindow, false, TvWindowShown::Windowed, t));
    EXPECT_FALSE(pace.admit(NewWindowAction::ToggleTvFullscreen, false, open, t));
    EXPECT_FALSE(pace.admit(NewWindowAction::Nothing, true, closed, t));
    EXPECT_TRUE(pace.admit(NewWindowAction::OpenTvWindow, true, open, t));
    EXPECT_FALSE(
        pace.admit(NewWindowAction::OpenTvWindow, true, open, t + std::chrono::milliseconds(999)));
    EXPECT_FALSE(pace.admit(NewWindowAction::OpenTvWindow, false, closed,
                            t + std::chrono::milliseconds(999)));
    EXPECT_TRUE(
        pace.admit(NewWindowAction::OpenTvWindow, false, closed, t + std::chrono::seconds(1)));
    EXPECT_TRUE(pace.admit(NewWindowAction::ToggleTvFullscreen, false, closed,
                           t + std::chrono::seconds(1)));
    EXPECT_TRUE(
        pace.admit(NewWindowAction::ToggleTvFullscreen, true, open, t + std::chrono::seconds(2)));
    // Into full screen without a click, still once a second.
    EXPECT_FALSE(pace.admit(NewWindowAction::ToggleTvFullscreen, false, TvWindowShown::Windowed,
                            t + std::chrono::milliseconds(2999)));
    EXPECT_TRUE(pace.admit(NewWindowAction::ToggleTvFullscreen, false, TvWindowShown::Windowed,
                           t + std::chrono::seconds(3)));
}

} // namespace
} // namespace velm
