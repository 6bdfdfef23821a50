// What the admin main window does with a page's request for a new window.
#include "core/ui/new_window.h"

#include "core/base/thread_rules.h"
#include "core/text/url.h"
#include "core/ui/full_screen.h"
#include "core/ui/menus.h"
#include "core/ui/tv_window.h"

namespace velm {

NewWindowAction new_window_action(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts || (parts->path != "/tv" && parts->path != "/tv/"))
        return NewWindowAction::Nothing;
    if (parts->query) {
        // Any one pair fullscreen=1 is enough, wherever it stands among duplicates.
        for (const auto& [name, value] : form_pairs(*parts->query))
            if (name == "fullscreen" && value == "1")
                return NewWindowAction::ToggleTvFullscreen;
    }
    return NewWindowAction::OpenTvWindow;
}

bool TvRequestPace::admit(NewWindowAction action, bool user_gesture, TvWindowShown tv,
                          Clock::time_point now) {
    expect_main_thread();
    if (action == NewWindowAction::Nothing)
        return false;
    // A script-only request may put a windowed TV into full screen, but not take it out or bring
    // it forward.
    bool into_fullscreen =
        action == NewWindowAction::ToggleTvFullscreen && tv == TvWindowShown::Windowed;
    // With the TV closed, every request passes here, with or without a gesture.
    if (tv != TvWindowShown::Closed && !user_gesture && !into_fullscreen)
        return false;
    // Opening and full screen keep separate clocks, so an open followed by a full-screen request
    // within the same second can both pass.
    auto& last = action == NewWindowAction::OpenTvWindow ? m_last_open : m_last_fullscreen;
    // For example, if the last admitted request was at t, then t+0.5 s is refused and t+1 s is
    // admitted. Refused requests do not restart the interval.
    if (last && now - *last < k_interval)
        return false;
    last = now;
    return true;
}

void on_new_window_request(Host& host, const AppIdentity& identity, const NewWindowRequest& request,
                           TvRequestPace& pace, TvRequestPace::Clock::time_point now) {
    expect_main_thread();
    NewWindowAction action = new_window_action(request.url);
    TvWindowShown tv = TvWindowShown::Closed;
    if (host.has_window(k_tv_window)) {
        // A failed question counts as full screen: a script alone then changes nothing.
        auto fullscreen = window_in_fullscreen(host, k_tv_window);
        // Only a successful "not full screen" answer counts as Windowed.
        tv =
            fullscreen && !fullscreen.value() ? TvWindowShown::Windowed : TvWindowShown::FullScreen;
    }
    if (!pace.admit(action, request.user_gesture, tv, now))
        return;
    TvWindowFocus focus = request.user_gesture ? TvWindowFocus::Take : TvWindowFocus::Leave;
    switch (action) {
    // Not reached, because admit refuses Nothing.
    case NewWindowAction::Nothing:
        return;
    case NewWindowAction::OpenTvWindow:
        open_tv_window(host, identity, focus);
        return;
    case NewWindowAction::ToggleTvFullscreen:
        toggle_tv_window_fullscreen(host, identity, focus);
        return;
    }
}

} // namespace velm
