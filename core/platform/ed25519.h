// Ed25519 signatures for what the admin announces on the network: made from a stored seed,
// checked by the clients. Where the system has no implementation nothing signs or verifies.
#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace velm {

inline constexpr std::size_t k_ed25519_seed_bytes = 32;
inline constexpr std::size_t k_ed25519_public_key_bytes = 32;
inline constexpr std::size_t k_ed25519_signature_bytes = 64;

// Any thread. The key pair made from a seed of k_ed25519_seed_bytes: {public key, secret key}.
struct Ed25519Keys {
    std::string public_key;
    std::string secret_key;
};
Result<Ed25519Keys> ed25519_keys_from_seed(std::string_view seed);
Result<std::string> ed25519_sign(std::string_view message, const Ed25519Keys& keys);
// False for anything malformed, and while the implementation cannot be used.
bool ed25519_verify(std::string_view message, std::string_view signature,
                    std::string_view public_key);

} // namespace velm
