// The web process's memory limit: a share of the machine's memory between a floor and a ceiling,
// and the override that tests and benchmarks use, taken only when it is a sane whole number.
#include "core/ui/web_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

constexpr std::uint64_t k_mib = 1024 * 1024;

TEST(WebMemory, TakesAQuarterOfTheMachineWithinFloorAndCeiling) {
    struct Case {
        std::optional<std::uint64_t> machine;
        std::uint32_t limit;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 512},          // unknown: the floor
        {0, 512},                     // nonsense from the system: the floor
        {1024 * k_mib, 512},          // 1 GiB: a quarter would sit at the page's own size
        {2048 * k_mib, 512},          // exactly at the floor
        {3 * 1024 * k_mib, 768},      // between: a quarter
        {4 * 1024 * k_mib - 1, 1023}, // rounds down, never past a quarter
        {6 * 1024 * k_mib, 1536},
        {8 * 1024 * k_mib, 2048},  // exactly at the ceiling
        {64 * 1024 * k_mib, 2048}, // a big machine: the ceiling
        {UINT64_MAX, 2048},        // no overflow
    };
    for (const auto& c : cases) {
        auto limit = web_memory_limit(c.machine, std::nullopt);
        EXPECT_EQ(limit.limit_mib, c.limit) << (c.machine ? *c.machine : 0);
        EXPECT_FALSE(limit.overridden);
    }
}

TEST(WebMemory, OverrideWinsOnlyAsAWholeNumberInRange) {
    const std::uint64_t machine = 16 * 1024 * k_mib;
    struct Case {
        std::string text;
        std::uint32_t limit;
        bool overridden;
    };
    const std::vector<Case> cases = {
        {"300", 300, true},
        {"64", 64, true},
        {"65536", 65536, true},
        {"63", 2048, false},    // below the range: too small to show a page at all
        {"65537", 2048, false}, // above it
        {"0", 2048, false},
        {"", 2048, false},
        {"-1", 2048, false},
        {"+300", 2048, false},
        {" 300", 2048, false},
        {"300 ", 2048, false},
        {"300MB", 2048, false},
        {"3e2", 2048, false},
        {"99999999999999999999", 2048, false}, // does not fit: ignored, not wrapped
    };
    for (const auto& c : cases) {
        auto limit = web_memory_limit(machine, std::string_view(c.text));
        EXPECT_EQ(limit.limit_mib, c.limit) << '"' << c.text << '"';
        EXPECT_EQ(limit.overridden, c.overridden) << '"' << c.text << '"';
    }
}

} // namespace
} // namespace velm
