// What the admin main window does with a page's request for a new window: never a browser
// window; the TV page's address opens or drives the shell's own TV window instead.
#pragma once

#include "core/identity/app_identity.h"
#include "core/shell/host.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace velm {

enum class NewWindowAction {
    Nothing,
    OpenTvWindow,
    // Opens the TV window when there is none, then flips its full screen.
    ToggleTvFullscreen,
};

// Decided from the address's path ("/tv" or "/tv/") and its form-encoded query (a pair
// fullscreen=1, names and values decoded); scheme, host and fragment do not count.
NewWindowAction new_window_action(std::string_view url);

// The TV window as a page's request finds it.
enum class TvWindowShown {
    Closed,
    Windowed,
    FullScreen,
};

// How often pages may drive the TV window. A page's request opens it while it is not open,
// whether or not a person clicked (a shop page may open it at load, on a timer or after an
// await), but without the focus, and puts an open windowed one into full screen, which takes
// nothing from the admin's screen; bringing an open one forward or taking it out of full screen
// needs a person's click or key press on the page. At most once a second for opening or
// focusing it and once a second for its full screen, so that a page looping its requests can
// neither take the keyboard from the admin nor flicker the TV. The menu is not held to this.
// Main thread only.
class TvRequestPace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto k_interval = std::chrono::seconds(1);

    // Whether the action may be carried out now; when it may, it counts from now.
    bool admit(NewWindowAction action, bool user_gesture, TvWindowShown tv, Clock::time_point now);

private:
    std::optional<Clock::time_point> m_last_open;
    std::optional<Clock::time_point> m_last_fullscreen;
};

// The admin main window's handler: carries out the decision when the pace admits it, taking the
// focus only for a person's click or key press; the request itself is always refused. Main
// thread.
void on_new_window_request(Host& host, const AppIdentity& identity, const NewWindowRequest& request,
                           TvRequestPace& pace,
                           TvRequestPace::Clock::time_point now = TvRequestPace::Clock::now());

} // namespace velm
