// From what the network announced to what the page may offer: checked names, canonical origins.
#include "core/shell/discovered_servers.h"

#include "core/identity/config.h"
#include "core/server/announcement_signature.h"
#include "core/server/server_announcement.h"
#include "core/text/utf8.h"

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

namespace velm {

namespace {

// Both paths strip or require this suffix; a host no longer than ".local" itself can never pass
// local_host.
constexpr std::string_view k_local_suffix = ".local";
// DNS limits: 63 bytes per label and 253 for the whole name, counted after the trailing dot is
// dropped.
constexpr std::size_t k_max_label = 63;
constexpr std::size_t k_max_dns_name = 253;

// Lowercases ASCII only, whatever the locale, so "Shop.LOCAL" becomes "shop.local"; bytes above
// 127 stay as they are and are then refused as neither letter nor digit.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters, digits and inner hyphens in labels of 1 to 63 bytes, ending in ".local": a name
// that a URL holds as it is. Anything else is offered by its number.
std::optional<std::string> local_host(std::string_view host) {
    // A fully qualified name's trailing dot is dropped first, so "shop.local." and "shop.local"
    // give the same origin.
    if (host.ends_with('.'))
        host.remove_suffix(1);
    if (host.size() > k_max_dns_name || host.size() <= k_local_suffix.size())
        return std::nullopt;
    std::string name;
    std::size_t label = 0;
    // label counts the bytes of the current label; each byte is lowercased into name as it passes,
    // so the result is the host in lower case.
    for (std::size_t i = 0; i < host.size(); ++i) {
        char c = lower(host[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c == '.') {
            // A dot ends a label: an empty one ("a..local", ".a.local") or one whose last byte is
            // a hyphen ("a-.local") refuses the whole name.
            if (label == 0 || host[i - 1] == '-')
                return std::nullopt;
            label = 0;
        } else if (alnum || (c == '-' && label > 0)) {
            // A hyphen is only taken once the label has a byte, so no label starts with one.
            if (++label > k_max_label)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
        name.push_back(c);
    }
    // The last label must be non-empty (so "shop.local.." fails), must not end in a hyphen, and
    // the lowercased name must end in ".local": "Shop-1.Local" gives "shop-1.local".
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
    // The first pair with the key wins; later pairs with the same key are ignored.
    for (const ServiceText& pair : service.text) {
        if (pair.key == key)
            return pair.value;
    }
    return std::nullopt;
}

// The check of the signature, and whether it holds for the pinned server's identifier: an
// announcement of that identifier under another key is someone else's.
AnnouncementCheck checked(const FoundService& service, const std::optional<PinnedServer>& pinned,
                          const std::optional<std::string>& id) {
    AnnouncementCheck check = check_announcement(service);
    // A nullopt id never equals the pinned id, so announcements without one keep their own check;
    // a default check is unverified.
    if (check.verified && pinned && id == pinned->id && check.key != pinned->key)
        return {};
    return check;
}

} // namespace

std::string decoded_service_name(std::string_view escaped) {
    std::string bytes;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        // A backslash as the last character has nothing to escape and is kept as written.
        if (c != '\\' || i + 1 >= escaped.size()) {
            bytes.push_back(c);
            continue;
        }
        auto digit = [&](std::size_t at) {
            return at < escaped.size() && escaped[at] >= '0' && escaped[at] <= '9';
        };
        // Three digits make one byte: "\032" gives a space, and i skips past the digits.
        if (digit(i + 1) && digit(i + 2) && digit(i + 3)) {
            int value =
                (escaped[i + 1] - '0') * 100 + (escaped[i + 2] - '0') * 10 + (escaped[i + 3] - '0');
            if (value <= 255) {
                bytes.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        // Fewer than three digits, or a value over 255: "\12x" and "\999" stay as written, their
        // digits copied on the next passes.
        if (digit(i + 1)) {
            bytes.push_back(c); // a malformed escape stays as it was written
            continue;
        }
        // Any other escaped character stands for itself: "\." gives "." and "\\" gives one
        // backslash.
        bytes.push_back(escaped[++i]);
    }
    // Decimal escapes can produce any byte, so the result goes through utf8_lenient before it is
    // used as text.
    return utf8_lenient(bytes);
}

int found_service_rank(const FoundService& service, const std::optional<PinnedServer>& pinned) {
    auto id = text_value(service, k_server_id_key);
    AnnouncementCheck check = checked(service, pinned, id);
    if (!check.verified)
        return 0;
    // Unverified gives 0 whatever the id; 2 needs the id to equal the pinned one, which checked
    // has already tied to the pinned key.
    return pinned && id == pinned->id ? 2 : 1;
}

std::vector<DiscoveredServer> discovered_servers(const std::vector<FoundService>& found,
                                                 bool local_names,
                                                 const std::optional<PinnedServer>& pinned) {
    std::vector<DiscoveredServer> servers;
    for (const FoundService& service : found) {
        // Port 0 and addresses is_offered_ipv4 refuses are dropped before any other work.
        if (service.port == 0 || !is_offered_ipv4(service.address))
            continue;
        DiscoveredServer server;
        std::string_view host = service.host_name;
        if (host.ends_with('.'))
            host.remove_suffix(1);
        if (host.ends_with(k_local_suffix))
            host.remove_suffix(k_local_suffix.size());
        // "shop\032admin.local." is shown as "shop admin"; when nothing is left of the host name,
        // the instance name is used as it stands, undecoded.
        server.name = host.empty() ? service.name : decoded_service_name(host);
        server.address = service.address + ":" + std::to_string(service.port);
        auto id = text_value(service, k_server_id_key);
        // An identifier that is_announced_server_id refuses is left out, so the check below sees
        // none and the pin cannot apply.
        if (id && is_announced_server_id(*id))
            server.id = *id;
        AnnouncementCheck check = checked(service, pinned, server.id);
        server.verified = check.verified;
        // Key, sequence and pinned are only filled for a verified entry; the others keep their
        // defaults.
        if (check.verified) {
            server.key = check.key;
            server.sequence = check.sequence;
            server.pinned = pinned && server.id == pinned->id;
        }
        // What a verified announcement signed is the number: a .local name is anyone's to answer.
        auto by_name =
            local_names && !server.verified ? local_host(service.host_name) : std::nullopt;
        server.url = origin(by_name ? *by_name : service.address, service.port);
        // One machine seen on two interfaces, or twice over, is one choice: the best-checked.
        auto same = std::find_if(servers.begin(), servers.end(),
                                 [&](const auto& s) { return s.url == server.url; });
        // The later entry replaces the earlier only when (pinned, verified, sequence) compares
        // greater: pinned beats verified, and then a higher signed sequence wins. Ties keep the
        // first one seen.
        if (same == servers.end())
            servers.push_back(std::move(server));
        else if (std::tie(server.pinned, server.verified, server.sequence) >
                 std::tie(same->pinned, same->verified, same->sequence))
            *same = std::move(server);
    }
    std::sort(servers.begin(), servers.end(), [](const auto& a, const auto& b) {
        // pinned and verified are negated so that true sorts first; name, address and url then fix
        // the order whatever order discovery reported.
        return std::make_tuple(!a.pinned, !a.verified, std::cref(a.name), std::cref(a.address),
                               std::cref(a.url)) <
               std::make_tuple(!b.pinned, !b.verified, std::cref(b.name), std::cref(b.address),
                               std::cref(b.url));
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
        // id and key become JSON null when absent; sequence and pinned are not written.
        entry["id"] = server.id ? nlohmann::ordered_json(*server.id) : nullptr;
        entry["verified"] = server.verified;
        entry["key"] = server.key ? nlohmann::ordered_json(*server.key) : nullptr;
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace velm
