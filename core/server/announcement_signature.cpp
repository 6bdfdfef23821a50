// The signed part of an announcement: one line per field, so no field can run into another.
#include "core/server/announcement_signature.h"

#include "core/text/hex.h"

#include "core/identity/config.h"
#include "core/platform/file.h"
#include "core/platform/file_create_once.h"
#include "core/platform/file_write.h"
#include "core/platform/random_bytes.h"
#include "core/server/server_announcement.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace velm {

namespace {

// First line of every signed message, so the signature also covers which layout was used.
constexpr std::string_view k_signed_heading = "velm-shop-announcement 1";
// The seed in hexadecimal and a line break fit many times over; anything longer is not ours.
constexpr std::size_t k_max_key_file_bytes = 256;
// signed_announcement_text stops adding addresses once the comma-joined list would pass this.
constexpr std::size_t k_max_address_list_bytes = 200;

std::optional<std::array<unsigned, 4>> ipv4_parts(std::string_view text) {
    std::array<unsigned, 4> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.')
                return std::nullopt;
            ++at;
        }
        std::size_t end = at;
        // Scanning stops after four digits, enough for the length check below to reject "1234"
        // without reading the whole run.
        while (end < text.size() && end - at < 4 && text[end] >= '0' && text[end] <= '9')
            ++end;
        // No leading zeros: one spelling per address.
        if (end == at || end - at > 3 || (end - at > 1 && text[at] == '0'))
            return std::nullopt;
        auto [ptr, ec] = std::from_chars(text.data() + at, text.data() + end, parts[i]);
        // At most three digits cannot overflow; "256" is caught by the range check.
        if (ec != std::errc{} || parts[i] > 255)
            return std::nullopt;
        at = end;
    }
    if (at != text.size())
        return std::nullopt;
    return parts;
}

std::string signed_message(std::string_view id, std::string_view addresses, std::uint16_t port,
                           std::uint64_t sequence, std::string_view key) {
    std::string message(k_signed_heading);
    message += "\nid=";
    message += id;
    message += "\naddr=";
    message += addresses;
    message += "\nport=" + std::to_string(port);
    message += "\nseq=" + std::to_string(sequence);
    message += "\nkey=";
    message += key;
    return message;
}

// An absent key gives nothing, and so does a key given twice, which makes check_announcement
// reject the announcement.
std::optional<std::string> text_value(const FoundService& service, std::string_view key) {
    std::optional<std::string> value;
    for (const ServiceText& pair : service.text) {
        if (pair.key != key)
            continue;
        if (value)
            return std::nullopt; // two answers are none
        value = pair.value;
    }
    return value;
}

std::optional<std::uint64_t> sequence_of(std::string_view text) {
    // Twenty digits is the longest a 64-bit value can have; only "0" itself may start with zero.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow for twenty digits above the largest value, and ptr must reach
    // the end, so a trailing non-digit fails.
    if (ec != std::errc{} || ptr != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Nothing here means absent or unreadable alike: a missing file, more than 256 bytes, or text that
// is not exactly the seed's length in hex after one optional final line break.
std::optional<ServerKey> read_server_key(const std::filesystem::path& path) {
    auto file = File::open_state(path);
    if (!file)
        return std::nullopt;
    auto text = file.value().read_to_end(k_max_key_file_bytes);
    if (!text)
        return std::nullopt;
    std::string_view seed_text = text.value();
    if (seed_text.ends_with('\n'))
        seed_text.remove_suffix(1);
    auto seed = bytes_from_hex(seed_text, k_ed25519_seed_bytes);
    if (!seed)
        return std::nullopt;
    auto key = server_key_from_seed(*seed);
    if (!key)
        return std::nullopt;
    return std::move(key.value());
}

} // namespace

Result<ServerKey> server_key_from_seed(std::string_view seed) {
    auto keys = ed25519_keys_from_seed(seed);
    if (!keys)
        return Error{keys.error()};
    // The public key's hex is kept so announcements and signed messages use one spelling.
    std::string public_text = hex_text(keys.value().public_key);
    return ServerKey{std::move(keys.value()), std::move(public_text)};
}

bool is_offered_ipv4(std::string_view address) {
    auto parts = ipv4_parts(address);
    if (!parts)
        return false;
    auto [a, b, c, d] = *parts;
    (void)c;
    (void)d;
    // Covers 0.x, 127.x and every first part from 224 to 255; private ranges such as 10.x and
    // 192.168.x stay offered.
    if (a == 0 || a == 127 || a >= 224) // this network, loopback, multicast, reserved, broadcast
        return false;
    if (a == 169 && b == 254) // link-local
        return false;
    return true;
}

// Input order is kept; addresses not offered and repeats are dropped, and at most
// k_max_announced_addresses are returned.
std::vector<std::string> announced_addresses(const std::vector<std::string>& local) {
    std::vector<std::string> addresses;
    for (const std::string& address : local) {
        if (addresses.size() >= k_max_announced_addresses)
            break;
        if (is_offered_ipv4(address) &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(address);
    }
    return addresses;
}

bool is_server_key_text(std::string_view text) {
    return bytes_from_hex(text, k_ed25519_public_key_bytes).has_value();
}

// Steps in order: report and move aside an odd entry, use a readable existing key, else make the
// folder, draw a seed, check it and create the file only if no file exists yet.
Result<ServerKey> load_or_create_server_key(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& say) {
    auto aside = set_aside_odd_entry(path);
    if (!aside)
        return Error{aside.error()};
    if (aside.value() && say)
        say(*aside.value());
    if (auto key = read_server_key(path))
        return *key;
    if (auto made = make_directories(path.parent_path()); !made)
        return Error{made.error()};
    auto seed = random_bytes(k_ed25519_seed_bytes);
    if (!seed)
        return Error{seed.error()};
    // Checked before the seed is kept: a key that cannot sign is not worth a file.
    auto key = server_key_from_seed(seed.value());
    if (!key)
        return Error{key.error()};
    std::string text = hex_text(seed.value()) + "\n";
    auto created = create_private_file_once(path, text);
    if (!created)
        return Error{created.error()};
    // False means a file was already at the path when creation was tried.
    if (!created.value()) {
        // Another start's key, or a broken file.
        if (auto theirs = read_server_key(path))
            return *theirs;
        if (auto replaced = replace_file_contents(path, text); !replaced)
            return Error{replaced.error()};
    }
    return std::move(key.value());
}

Result<std::vector<ServiceText>> signed_announcement_text(const ServerKey& key, std::string_view id,
                                                          const std::vector<std::string>& addresses,
                                                          std::uint16_t port,
                                                          std::uint64_t sequence) {
    std::string list;
    for (const std::string& address : addresses) {
        if (list.size() + address.size() + 1 > k_max_address_list_bytes)
            break;
        if (!list.empty())
            list += ',';
        list += address;
    }
    auto signature =
        ed25519_sign(signed_message(id, list, port, sequence, key.public_text), key.keys);
    if (!signature)
        return Error{signature.error()};
    // The id and port are signed but not returned here; the checker takes the id from the
    // service's own text and the port from the service.
    return std::vector<ServiceText>{
        {std::string(k_server_key_key), key.public_text},
        {std::string(k_server_addresses_key), list},
        {std::string(k_server_sequence_key), std::to_string(sequence)},
        {std::string(k_server_signature_key), hex_text(signature.value())},
    };
}

AnnouncementCheck check_announcement(const FoundService& service) {
    auto id = text_value(service, k_server_id_key);
    auto key_text = text_value(service, k_server_key_key);
    auto list = text_value(service, k_server_addresses_key);
    auto sequence_text = text_value(service, k_server_sequence_key);
    auto signature_text = text_value(service, k_server_signature_key);
    // Every field must appear exactly once, the id must pass is_announced_server_id, and the
    // sender's address must itself be offered.
    if (!id || !key_text || !list || !sequence_text || !signature_text ||
        !is_announced_server_id(*id) || !is_offered_ipv4(service.address))
        return {};
    auto key = bytes_from_hex(*key_text, k_ed25519_public_key_bytes);
    auto signature = bytes_from_hex(*signature_text, k_ed25519_signature_bytes);
    auto sequence = sequence_of(*sequence_text);
    // Key and signature must decode to their exact byte lengths, and the sequence must be in its
    // single decimal spelling.
    if (!key || !signature || !sequence)
        return {};
    bool listed = false;
    for (std::size_t at = 0; at <= list->size() && !listed;) {
        std::size_t end = std::min(list->find(',', at), list->size());
        listed = std::string_view(*list).substr(at, end - at) == service.address;
        at = end + 1;
    }
    if (!listed)
        return {};
    // The message is rebuilt from the key text as received, which the signer signed as its own
    // public text.
    if (!ed25519_verify(signed_message(*id, *list, service.port, *sequence, *key_text), *signature,
                        *key))
        return {};
    return {true, *key_text, *sequence};
}

} // namespace velm
