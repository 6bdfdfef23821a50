// A floor on the average speed of a long transfer, shared by the update's package and by the
// downloads of shop pages: a trickle that never stalls outright still ends within a bound.
#pragma once

#include <chrono>
#include <cstdint>

namespace velm {

// Once `grace` has passed since the transfer began, at least `min_bytes_per_second` for every
// second after the grace must have arrived. A body of N bytes then never takes longer than
// grace + N / min_bytes_per_second.
struct PaceRule {
    std::uint64_t min_bytes_per_second = 0;
    std::chrono::seconds grace{0};
};

// Whether `received` bytes after `elapsed` keep to the rule.
bool keeps_pace(const PaceRule& rule, std::chrono::steady_clock::duration elapsed,
                std::uint64_t received);
// The longest a body of `size` bytes may take under the rule.
std::chrono::seconds pace_time_bound(const PaceRule& rule, std::uint64_t size);

} // namespace velm
