// How many automatic reloads one window may make in a stretch of time, so a page that keeps
// failing ends on a screen that says so instead of reloading for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace velm {

// Not thread-safe: each window's budget is kept on the thread that owns the window.
class ReloadBudget {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t k_reloads = 3;
    static constexpr std::chrono::seconds k_window{60};

    // Takes one reload when fewer than k_reloads were taken within k_window before `now`;
    // false (and nothing taken) otherwise.
    bool take(Clock::time_point now);
    // A person asked to try again: the next failures start a fresh run.
    void reset() { m_taken.clear(); }

private:
    std::deque<Clock::time_point> m_taken;
};

} // namespace velm
