// The per-window budget of automatic reloads.
#include "core/ui/reload_budget.h"

namespace velm {

bool ReloadBudget::take(Clock::time_point now) {
    while (!m_taken.empty() && now - m_taken.front() >= k_window)
        m_taken.pop_front();
    if (m_taken.size() >= k_reloads)
        return false;
    m_taken.push_back(now);
    return true;
}

} // namespace velm
