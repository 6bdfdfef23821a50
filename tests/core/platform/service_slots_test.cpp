// Which found services hold the few resolvers: free ones to the longest waiting, and while some
// wait, the lowest-ranked resolved ones give theirs up in turn; the highest rank never does.
#include "core/platform/service_slots.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

constexpr ServiceSlot waiting(std::uint64_t since) {
    return {false, false, 0, since};
}
constexpr ServiceSlot resolving(std::uint64_t since) {
    return {true, false, 0, since};
}
constexpr ServiceSlot resolved(int rank, std::uint64_t since) {
    return {true, true, rank, since};
}

TEST(ServiceSlots, FreeOnesGoFirstThenTheLowestRanksRotate) {
    struct Case {
        const char* name;
        std::vector<ServiceSlot> services;
        std::size_t slots;
        std::size_t rotate;
        std::vector<std::size_t> release;
        std::vector<std::size_t> take;
    };
    const Case cases[] = {
        {"room for all", {waiting(3), waiting(1), resolved(0, 2)}, 4, 2, {}, {1, 0}},
        {"room for one: the longest waiting",
         {waiting(3), waiting(1), resolved(0, 2)},
         2,
         0,
         {},
         {1}},
        {"full, no rotation asked", {waiting(1), resolved(0, 2)}, 1, 0, {}, {}},
        {"full: the oldest of the lowest rank gives way",
         {resolved(1, 1), resolved(0, 5), resolved(0, 2), waiting(9), waiting(8)},
         3,
         1,
         {2},
         {4}},
        {"rotation bounded by the waiting",
         {resolved(0, 1), resolved(0, 2), waiting(3)},
         2,
         8,
         {0},
         {2}},
        {"verified ones give way only after the rest",
         {resolved(1, 1), resolved(0, 7), waiting(3), waiting(4)},
         2,
         2,
         {1, 0},
         {2, 3}},
        {"the pinned server never gives way",
         {resolved(2, 1), resolved(2, 2), waiting(3)},
         2,
         8,
         {},
         {}},
        {"one still resolving keeps its resolver",
         {resolving(1), resolved(0, 2), waiting(3)},
         2,
         8,
         {1},
         {2}},
        {"nothing waits: nothing moves", {resolved(0, 1), resolved(0, 2)}, 2, 8, {}, {}},
    };
    for (const auto& c : cases) {
        auto plan = plan_service_slots(c.services, c.slots, c.rotate);
        EXPECT_EQ(plan.release, c.release) << c.name;
        EXPECT_EQ(plan.take, c.take) << c.name;
    }
}

// 70 announcements and the admin among them, resolved in turns of the browse calls: the admin
// is found and then kept, the list never over its bound, and once the flood goes it is still
// there.
TEST(ServiceSlots, AFloodNeitherHidesTheRankedServiceForGoodNorGrowsTheList) {
    constexpr std::size_t k_slots = 64;
    std::vector<ServiceSlot> services;
    std::uint64_t tick = 0;
    for (int i = 0; i < 71; ++i)
        services.push_back(waiting(++tick)); // the admin is the last one announced
    const std::size_t admin = 70;
    auto step = [&](std::size_t rotate) {
        auto plan = plan_service_slots(services, k_slots, rotate);
        for (std::size_t i : plan.release)
            services[i] = waiting(++tick);
        for (std::size_t i : plan.take)
            services[i] = resolving(++tick);
        // Every resolver answers before the next call; the admin ranks as the pinned server.
        std::size_t active = 0;
        for (std::size_t i = 0; i < services.size(); ++i) {
            if (services[i].active) {
                services[i] = resolved(i == admin ? 2 : 0, services[i].since);
                ++active;
            }
        }
        EXPECT_LE(active, k_slots);
    };
    step(0);
    EXPECT_FALSE(services[admin].active) << "the first 64 took every resolver";
    for (int call = 0; call < 2; ++call)
        step(8);
    EXPECT_TRUE(services[admin].resolved);
    for (int call = 0; call < 20; ++call) {
        step(8);
        EXPECT_TRUE(services[admin].resolved) << "kept from then on";
    }
    services.erase(services.begin(), services.begin() + admin); // the flood withdrawn
    step(8);
    EXPECT_TRUE(services[0].resolved);
}

} // namespace
} // namespace velm
