// A discovery service of plain data: records what is announced, answers browse from a list.
#pragma once

#include "core/platform/service_discovery.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velm::test {

class FakeDiscovery : public ServiceDiscovery {
public:
    Result<void> announce(const ServiceAnnouncement& announcement) override {
        std::lock_guard lock(m_mutex);
        m_log.push_back("announce " + announcement.type + " " + std::to_string(announcement.port));
        m_current = announcement;
        if (unavailable)
            return Error{*unavailable};
        return {};
    }
    void withdraw() override {
        std::lock_guard lock(m_mutex);
        m_log.push_back("withdraw");
        m_current.reset();
    }
    Result<std::vector<FoundService>> browse(std::string_view type,
                                             const ServiceRank& rank) override {
        std::lock_guard lock(m_mutex);
        m_log.push_back("browse " + std::string(type));
        if (unavailable)
            return Error{*unavailable};
        ranks.clear();
        for (const FoundService& service : found)
            ranks.push_back(rank ? rank(service) : -1);
        return found;
    }

    std::vector<std::string> log() const {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    std::optional<ServiceAnnouncement> current() const {
        std::lock_guard lock(m_mutex);
        return m_current;
    }

    // Set by the test before use.
    std::vector<FoundService> found;
    std::optional<std::string> unavailable;
    // What the caller's rank made of each found service at the last browse.
    std::vector<int> ranks;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::optional<ServiceAnnouncement> m_current;
};

} // namespace velm::test
