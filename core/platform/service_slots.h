// Which found services get one of the few resolvers: a flood of announcements must neither
// crowd out the one that matters nor make the browser forget a service for good.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velm {

struct ServiceSlot {
    bool active = false;     // it holds a resolver (resolving, or resolved and followed)
    bool resolved = false;   // its resolver answered; only then is its rank known
    int rank = 0;            // higher is kept longer; the highest rank is never given up
    std::uint64_t since = 0; // when it last got or lost its resolver: the longest waiting first
};

struct ServiceSlotPlan {
    std::vector<std::size_t> release; // indexes that give their resolver up
    std::vector<std::size_t> take;    // indexes that get one
};

inline constexpr int k_kept_service_rank = 2;

// Free resolvers go to the services waiting longest. While some still wait, up to `rotate`
// resolved ones of the lowest ranks (then the longest held) give theirs up to them, so that
// every service is resolved in turn and the ranks decide who stays.
inline ServiceSlotPlan plan_service_slots(const std::vector<ServiceSlot>& services,
                                          std::size_t slots, std::size_t rotate) {
    ServiceSlotPlan plan;
    std::vector<std::size_t> waiting;
    std::vector<std::size_t> held;
    std::size_t active = 0;
    for (std::size_t i = 0; i < services.size(); ++i) {
        if (!services[i].active)
            waiting.push_back(i);
        else if (++active, services[i].resolved && services[i].rank < k_kept_service_rank)
            held.push_back(i);
    }
    auto by_since = [&](std::size_t a, std::size_t b) {
        return services[a].since < services[b].since;
    };
    std::stable_sort(waiting.begin(), waiting.end(), by_since);
    std::size_t next = 0;
    for (std::size_t free = slots > active ? slots - active : 0; free > 0 && next < waiting.size();
         --free)
        plan.take.push_back(waiting[next++]);
    std::stable_sort(held.begin(), held.end(), [&](std::size_t a, std::size_t b) {
        if (services[a].rank != services[b].rank)
            return services[a].rank < services[b].rank;
        return by_since(a, b);
    });
    for (std::size_t i = 0; i < held.size() && i < rotate && next < waiting.size(); ++i) {
        plan.release.push_back(held[i]);
        plan.take.push_back(waiting[next++]);
    }
    return plan;
}

} // namespace velm
