// The shop servers announced on the network, as the technician panel lists them and as a saved
// choice follows its server to a new address.
#pragma once

#include "core/platform/service_discovery.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velm {

struct DiscoveredServer {
    std::string name;              // the machine's name, e.g. "shop-admin"
    std::string address;           // numeric, with the port: "192.168.1.50:4200"
    std::string url;               // the bare origin to save: by .local name or by number
    std::optional<std::string> id; // the announced identifier, when it is one

    bool operator==(const DiscoveredServer&) const = default;
};

// One entry per address to save, sorted by name and address. The url uses the host's .local
// name when local_names holds and the name is a plain DNS name under .local, else the number.
std::vector<DiscoveredServer> discovered_servers(const std::vector<FoundService>& found,
                                                 bool local_names);

// [{name, address, url, id}], id null when none was announced.
nlohmann::ordered_json discovered_servers_json(const std::vector<DiscoveredServer>& servers);

} // namespace velm
