// The reload budget: three within any sixty seconds, freed as the oldest ones age out.
#include "core/ui/reload_budget.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using namespace std::chrono_literals;
constexpr ReloadBudget::Clock::time_point t0{};

TEST(ReloadBudget, AllowsThreeWithinAMinuteAndRefusesTheFourth) {
    ReloadBudget budget;
    EXPECT_TRUE(budget.take(t0));
    EXPECT_TRUE(budget.take(t0 + 1s));
    EXPECT_TRUE(budget.take(t0 + 2s));
    EXPECT_FALSE(budget.take(t0 + 3s));
    // A refused reload is not counted, so it does not push the next free slot out.
    EXPECT_FALSE(budget.take(t0 + 59s + 999ms));
    EXPECT_TRUE(budget.take(t0 + 60s));
    EXPECT_FALSE(budget.take(t0 + 60s + 500ms));
    EXPECT_TRUE(budget.take(t0 + 61s));
}

TEST(ReloadBudget, ReloadsSpreadOverMoreThanAMinuteAreNeverRefused) {
    ReloadBudget budget;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(budget.take(t0 + i * 21s)) << i;
}

TEST(ReloadBudget, ResetStartsAFreshRun) {
    ReloadBudget budget;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(budget.take(t0 + i * 1s));
    ASSERT_FALSE(budget.take(t0 + 5s));
    budget.reset();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(budget.take(t0 + 6s + i * 1s)) << i;
    EXPECT_FALSE(budget.take(t0 + 10s));
}

} // namespace
} // namespace velm
