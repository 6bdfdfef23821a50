// getifaddrs(3).
#include "core/platform/network_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace velm {

// Walks the list from getifaddrs once, keeping the addresses in the list's own order.
std::vector<std::string> local_ipv4_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // A failed lookup gives an empty list, not an error.
    if (::getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        // Entries without an address, non-IPv4 entries and interfaces that are down are skipped.
        if (!item->ifa_addr || item->ifa_addr->sa_family != AF_INET || !(item->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
        // An address inet_ntop cannot format is left out.
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

} // namespace velm
