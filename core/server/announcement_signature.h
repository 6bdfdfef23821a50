// What makes an announcement the admin's own: an Ed25519 key kept beside the server identifier,
// and a signature in the TXT record over the identifier, the addresses, the port and a number
// that only grows. A client that pinned the key follows only announcements that check against
// it; anyone can still copy the identifier, none can sign for another address.
#pragma once

#include "core/base/result.h"
#include "core/platform/ed25519.h"
#include "core/platform/service_discovery.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// TXT keys beside "id" and "version": the public key, the signed addresses (comma-separated),
// the number and the signature, each value within DNS-SD's 255-byte strings.
inline constexpr std::string_view k_server_key_key = "key";
inline constexpr std::string_view k_server_addresses_key = "addr";
inline constexpr std::string_view k_server_sequence_key = "seq";
inline constexpr std::string_view k_server_signature_key = "sig";
// The seed's file, owner-only, beside the identifier's.
inline constexpr std::string_view k_server_key_file_name = "server-key";
// Addresses beyond this many are not announced (15 of up to 15 bytes and a comma fill a string).
inline constexpr std::size_t k_max_announced_addresses = 8;

// Whether a client may ever be offered or follow the numeric IPv4 address: dotted decimal, and
// not unspecified, loopback, link-local, multicast, reserved or broadcast.
bool is_offered_ipv4(std::string_view address);
// The machine's addresses worth announcing: offered ones, each once, at most
// k_max_announced_addresses, in the order given.
std::vector<std::string> announced_addresses(const std::vector<std::string>& local);

// Whether the text is a public key as announced and pinned: 64 lower-case hexadecimal digits.
bool is_server_key_text(std::string_view text);

struct ServerKey {
    Ed25519Keys keys;
    std::string public_text; // hexadecimal, as announced
};

// The key pair made from a seed of k_ed25519_seed_bytes.
Result<ServerKey> server_key_from_seed(std::string_view seed);

// The key kept at path: read when it is there and well formed, otherwise made from 32 random
// bytes and written whole, owner-only, once (another process's file that appears meanwhile
// wins). An entry there that is not a regular file is moved aside first (`say` gets the line);
// a malformed file is replaced. Never follows a link, never waits on a pipe.
Result<ServerKey> load_or_create_server_key(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& say);

// The signed TXT pairs (key, addr, seq, sig) for the fields given.
Result<std::vector<ServiceText>> signed_announcement_text(const ServerKey& key, std::string_view id,
                                                          const std::vector<std::string>& addresses,
                                                          std::uint16_t port,
                                                          std::uint64_t sequence);

// What an announcement proves about itself.
struct AnnouncementCheck {
    // Its signature checks against the key it carries, over its own id and port, and the address
    // it was resolved to is among the signed ones and offered.
    bool verified = false;
    std::string key;            // the announced key's text, when verified
    std::uint64_t sequence = 0; // the signed number, when verified
};
AnnouncementCheck check_announcement(const FoundService& service);

} // namespace velm
