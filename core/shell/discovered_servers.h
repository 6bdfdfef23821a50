// The shop servers announced on the network, as the technician panel lists them and as a saved
// choice follows its server to a new address.
#pragma once

#include "core/platform/service_discovery.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velm {

struct DiscoveredServer {
    std::string name;              // the machine's name as people wrote it, e.g. "shop-admin"
    std::string address;           // numeric, with the port: "192.168.1.50:4200"
    std::string url;               // the bare origin to save: by .local name or by number
    std::optional<std::string> id; // the announced identifier, when it is one
    // Signed by the key it carries for the address it was found at, and, for the pinned
    // server's identifier, by the pinned key. Only such an entry's key is given.
    bool verified = false;
    std::optional<std::string> key = {};
    std::uint64_t sequence = 0; // the signed number, when verified
    bool pinned = false;        // verified by the pinned key

    bool operator==(const DiscoveredServer&) const = default;
};

// The server chosen from the list earlier: its identifier and the key it signed with then.
struct PinnedServer {
    std::string id;
    std::string key;
};

// One entry per address to save: the pinned server's first, then the verified ones, then the
// rest, each part by name and address. Addresses never offered (loopback, link-local,
// multicast, unspecified) are left out. A verified entry goes by its number, whatever the
// name; any other uses the host's .local name when local_names holds and the name is a plain
// DNS name under .local, else the number.
std::vector<DiscoveredServer> discovered_servers(const std::vector<FoundService>& found,
                                                 bool local_names,
                                                 const std::optional<PinnedServer>& pinned = {});

// How the list ranks one found service before it is resolved into an entry: 2 the pinned
// server, 1 verified, 0 anything else (for the browser's choice of what to keep).
int found_service_rank(const FoundService& service, const std::optional<PinnedServer>& pinned);

// A name as DNS-SD escapes it (\DDD decimal bytes, \. and \\ for the character itself) as
// text: escapes decoded, bytes that are no UTF-8 replaced with U+FFFD.
std::string decoded_service_name(std::string_view escaped);

// [{name, address, url, id, verified, key}], id and key null when there is none.
nlohmann::ordered_json discovered_servers_json(const std::vector<DiscoveredServer>& servers);

} // namespace velm
