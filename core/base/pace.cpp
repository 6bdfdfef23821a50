// The average-speed floor of long transfers.
#include "core/base/pace.h"

namespace velm {

bool keeps_pace(const PaceRule& rule, std::chrono::steady_clock::duration elapsed,
                std::uint64_t received) {
    if (elapsed <= rule.grace)
        return true;
    // Milliseconds keep the sum exact far beyond any allowed size.
    auto past = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed - rule.grace);
    long double owed = static_cast<long double>(rule.min_bytes_per_second) * past.count() / 1000.0L;
    return static_cast<long double>(received) >= owed;
}

std::chrono::seconds pace_time_bound(const PaceRule& rule, std::uint64_t size) {
    if (rule.min_bytes_per_second == 0)
        return std::chrono::seconds::max();
    std::uint64_t seconds =
        size / rule.min_bytes_per_second + (size % rule.min_bytes_per_second != 0 ? 1 : 0);
    return rule.grace + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

} // namespace velm
