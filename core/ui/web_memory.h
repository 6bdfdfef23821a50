// How much memory one web process may use before the engine replaces it. A page that reloads
// itself for weeks grows the engine's memory without end; past this limit the engine ends the
// web process and the shell's recovery loads the page again in a fresh one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velm {

struct WebMemoryLimit {
    // The engine's memory limit for each web process, in MiB; it is replaced above it.
    std::uint32_t limit_mib;
    // Whether it came from the test and benchmark override rather than the machine's memory.
    bool overridden;
};

// A quarter of the machine's memory: the admin runs two web processes (main and TV window)
// beside its shop server and a browser, so two of them at their limit still leave half.
inline constexpr std::uint32_t k_web_memory_share = 4;
// A TV page settles at about 250 MiB: below twice that a display would be replaced every hour.
inline constexpr std::uint32_t k_web_memory_floor_mib = 512;
// No page of the shop needs more; a leak is cut before it pushes the machine into swap.
inline constexpr std::uint32_t k_web_memory_ceiling_mib = 2048;
// The override is for tests and benchmarks; outside this range it is ignored.
inline constexpr std::uint32_t k_web_memory_override_min_mib = 64;
inline constexpr std::uint32_t k_web_memory_override_max_mib = 65536;

// `machine_bytes` is the machine's physical memory (nothing when unknown: the floor is taken).
// `override_text` is the value of VELM_WEB_MEMORY_LIMIT_MB where set: a whole number of MiB
// within the override range wins; anything else is ignored.
WebMemoryLimit web_memory_limit(std::optional<std::uint64_t> machine_bytes,
                                std::optional<std::string_view> override_text);

} // namespace velm
