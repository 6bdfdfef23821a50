// The web process's memory limit, from the machine's memory.
#include "core/ui/web_memory.h"

#include <algorithm>
#include <charconv>

namespace velm {

namespace {

// Takes the whole text as an unsigned decimal number, so "512MiB", " 512", "-5" or a value too
// large for 32 bits are all rejected.
std::optional<std::uint32_t> parse_override(std::string_view text) {
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (value < k_web_memory_override_min_mib || value > k_web_memory_override_max_mib)
        return std::nullopt;
    return value;
}

} // namespace

WebMemoryLimit web_memory_limit(std::optional<std::uint64_t> machine_bytes,
                                std::optional<std::string_view> override_text) {
    // A valid override wins and is flagged true; an invalid one falls back to the computed limit
    // as if none were given.
    if (override_text) {
        if (auto value = parse_override(*override_text))
            return {*value, true};
    }
    // Unknown machine memory gives a share of 0, which the clamp raises to the floor.
    std::uint64_t share_mib =
        machine_bytes ? *machine_bytes / (std::uint64_t{1024} * 1024) / k_web_memory_share : 0;
    auto limit =
        std::clamp<std::uint64_t>(share_mib, k_web_memory_floor_mib, k_web_memory_ceiling_mib);
    return {static_cast<std::uint32_t>(limit), false};
}

} // namespace velm
