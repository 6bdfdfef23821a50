// From what the network announced to what the page may offer: checked names, canonical origins.
#include "core/shell/discovered_servers.h"

#include "core/identity/config.h"
#include "core/server/server_announcement.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace velm {

namespace {

constexpr std::string_view k_local_suffix = ".local";
constexpr std::size_t k_max_label = 63;
constexpr std::size_t k_max_dns_name = 253;

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters, digits and inner hyphens in labels of 1 to 63 bytes, ending in ".local": a name
// that a URL holds as it is. Anything else is offered by its number.
std::optional<std::string> local_host(std::string_view host) {
    if (host.ends_with('.'))
        host.remove_suffix(1);
    if (host.size() > k_max_dns_name || host.size() <= k_local_suffix.size())
        return std::nullopt;
    std::string name;
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = lower(host[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (label == 0 || host[i - 1] == '-')
                return std::nullopt;
            label = 0;
        } else if (alnum || (c == '-' && label > 0)) {
            if (++label > k_max_label)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        name.push_back(c);
    }
    if (label == 0 || host.back() == '-' || !name.ends_with(k_local_suffix))
        return std::nullopt;
    return name;
}

std::string origin(std::string_view host, std::uint16_t port) {
    std::string url = "http://";
    url += host;
    if (port != 80)
        url += ":" + std::to_string(port);
    return url;
}

std::optional<std::string> text_value(const FoundService& service, std::string_view key) {
    for (const ServiceText& pair : service.text) {
        if (pair.key == key)
            return pair.value;
    }
    return std::nullopt;
}

} // namespace

std::vector<DiscoveredServer> discovered_servers(const std::vector<FoundService>& found,
                                                 bool local_names) {
    std::vector<DiscoveredServer> servers;
    std::set<std::string> urls;
    for (const FoundService& service : found) {
        if (service.port == 0 || service.address.empty())
            continue;
        DiscoveredServer server;
        std::string_view host = service.host_name;
        if (host.ends_with('.'))
            host.remove_suffix(1);
        if (host.ends_with(k_local_suffix))
            host.remove_suffix(k_local_suffix.size());
        server.name = host.empty() ? service.name : std::string(host);
        server.address = service.address + ":" + std::to_string(service.port);
        auto by_name = local_names ? local_host(service.host_name) : std::nullopt;
        server.url = origin(by_name ? *by_name : service.address, service.port);
        auto id = text_value(service, k_server_id_key);
        if (id && is_announced_server_id(*id))
            server.id = *id;
        // One machine seen on two interfaces, or twice over, is one choice.
        if (urls.insert(server.url).second)
            servers.push_back(std::move(server));
    }
    std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) {
        return std::tie(a.name, a.address, a.url) < std::tie(b.name, b.address, b.url);
    });
    return servers;
}

nlohmann::ordered_json discovered_servers_json(const std::vector<DiscoveredServer>& servers) {
    auto list = nlohmann::ordered_json::array();
    for (const DiscoveredServer& server : servers) {
        nlohmann::ordered_json entry;
        entry["name"] = server.name;
        entry["address"] = server.address;
        entry["url"] = server.url;
        entry["id"] = server.id ? nlohmann::ordered_json(*server.id) : nullptr;
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace velm
