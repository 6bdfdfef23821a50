// Windows: no discovery daemon is used yet; the shell works by typed addresses alone.
#include "core/platform/service_discovery.h"

namespace velm {

namespace {

constexpr std::string_view k_not_available = "service discovery is not available on this system";

class UnavailableDiscovery final : public ServiceDiscovery {
public:
    Result<void> announce(const ServiceAnnouncement&) override {
        return Error{std::string(k_not_available)};
    }
    void withdraw() override {}
    Result<std::vector<FoundService>> browse(std::string_view, const ServiceRank&) override {
        return Error{std::string(k_not_available)};
    }
};

} // namespace

std::shared_ptr<ServiceDiscovery> make_system_service_discovery() {
    return std::make_shared<UnavailableDiscovery>();
}

// Windows resolves .local names itself since Windows 10, but nothing is found to fill them in.
bool resolves_local_names() {
    return false;
}

bool nsswitch_resolves_local_names(std::string_view) {
    return false;
}

} // namespace velm
