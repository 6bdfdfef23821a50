// Announcing and finding services on the local network (DNS-SD over multicast DNS) through the
// system's daemon, and whether this machine resolves .local names.
#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

struct ServiceText {
    std::string key;
    std::string value;

    bool operator==(const ServiceText&) const = default;
};

// One announcement of this process: under the machine's host name, on every interface the
// daemon serves.
struct ServiceAnnouncement {
    std::string type; // e.g. "_velm-shop._tcp"
    std::uint16_t port = 0;
    std::vector<ServiceText> text;

    bool operator==(const ServiceAnnouncement&) const = default;
};

// A service found on the network and resolved to an IPv4 address. Every field comes from
// another machine: bounded, but otherwise untrusted.
struct FoundService {
    std::string name;      // the instance name
    std::string host_name; // e.g. "shop-admin.local"
    std::string address;   // numeric IPv4, e.g. "192.168.1.50"
    std::uint16_t port = 0;
    std::vector<ServiceText> text;

    bool operator==(const FoundService&) const = default;
};

// Services resolved at once, and so answered by browse, at most: anything on the network can
// announce. Others wait their turn (see browse).
inline constexpr std::size_t k_max_found_services = 64;
// Names of services kept at most; beyond them the browser starts over once there is room.
inline constexpr std::size_t k_max_browsed_services = 1024;
// Resolved services that give their place up to waiting ones at each browse, at most.
inline constexpr std::size_t k_rotated_services = 8;
// How browse ranks a resolved service: higher stays resolved longer, the highest always.
using ServiceRank = std::function<int(const FoundService&)>;
// TXT pairs beyond this many, and keys or values longer than this, are dropped.
inline constexpr std::size_t k_max_service_texts = 16;
inline constexpr std::size_t k_max_service_text_bytes = 255;

// Any thread; calls never wait for the network. The connection to the daemon is made at the
// first call and follows the daemon when it stops and comes back. Must not be called from
// within its own callbacks (it has none that reach callers).
class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;

    // Keeps the announcement on the network (again after a daemon restart or a name clash) until
    // withdraw(); replaces an earlier one. Fails with a text when the daemon cannot be reached
    // now; the announcement still goes out once it can.
    virtual Result<void> announce(const ServiceAnnouncement& announcement) = 0;
    virtual void withdraw() = 0;
    // Starts browsing for the type at its first call and keeps doing so; answers what is
    // resolved so far. Fails with a text while the daemon cannot be reached. With more services
    // than k_max_found_services, each call lets some of the lowest-ranked resolved ones wait and
    // resolves waiting ones instead, so that every service is seen in turn; rank (called under
    // the discovery's lock, so it must not call back) decides who stays.
    virtual Result<std::vector<FoundService>> browse(std::string_view type,
                                                     const ServiceRank& rank) = 0;
};

// The system's daemon (avahi-daemon through libavahi-client on Linux); where the system has
// none, every call fails with "service discovery is not available on this system".
std::shared_ptr<ServiceDiscovery> make_system_service_discovery();

// Whether host names ending in ".local" resolve on this machine (Linux: the hosts line of
// /etc/nsswitch.conf names an mdns module).
bool resolves_local_names();
// The rule behind it, for the text of an nsswitch.conf.
bool nsswitch_resolves_local_names(std::string_view nsswitch_text);

} // namespace velm
