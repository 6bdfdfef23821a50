// Ed25519 on libsodium, opened at the first use as the updater's checks open it.
#include "core/platform/ed25519.h"

#include "core/platform/sodium_on_demand.h"

#include <sodium.h>

namespace velm {

// The header's sizes must equal libsodium's, so the length checks below against crypto_sign_* hold
// callers to k_ed25519_* as well; a mismatch stops the build.
static_assert(crypto_sign_SEEDBYTES == k_ed25519_seed_bytes);
static_assert(crypto_sign_PUBLICKEYBYTES == k_ed25519_public_key_bytes);
static_assert(crypto_sign_BYTES == k_ed25519_signature_bytes);

// The seed length is checked before libsodium is looked for, so a wrong length is reported as such
// even where the library cannot be opened.
Result<Ed25519Keys> ed25519_keys_from_seed(std::string_view seed) {
    if (seed.size() != crypto_sign_SEEDBYTES)
        return Error{"a signing key seed has the wrong length"};
    // libsodium_unavailable answers a text while the library cannot be used, and that text becomes
    // the error.
    if (auto missing = libsodium_unavailable())
        return Error{*missing};
    // Both buffers are sized to libsodium's own lengths before it writes into them through data();
    // the secret key is longer than the seed.
    Ed25519Keys keys{std::string(crypto_sign_PUBLICKEYBYTES, '\0'),
                     std::string(crypto_sign_SECRETKEYBYTES, '\0')};
    if (crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(keys.public_key.data()),
                                 reinterpret_cast<unsigned char*>(keys.secret_key.data()),
                                 reinterpret_cast<const unsigned char*>(seed.data())) != 0)
        return Error{"the signing key could not be made"};
    return keys;
}

// Only the secret key's length is checked, and the public key is not used here. libsodium is not
// looked for beforehand: only when signing fails is libsodium_unavailable asked, and its text wins
// over the generic one.
Result<std::string> ed25519_sign(std::string_view message, const Ed25519Keys& keys) {
    if (keys.secret_key.size() != crypto_sign_SECRETKEYBYTES)
        return Error{"the signing key is malformed"};
    // A detached signature always has crypto_sign_BYTES, so the length output is passed as
    // nullptr.
    std::string signature(crypto_sign_BYTES, '\0');
    if (crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             reinterpret_cast<const unsigned char*>(keys.secret_key.data())) != 0)
        return Error{libsodium_unavailable().value_or("the announcement could not be signed")};
    return signature;
}

bool ed25519_verify(std::string_view message, std::string_view signature,
                    std::string_view public_key) {
    // The lengths are checked before libsodium reads through the views. A wrong length answers
    // false, the same as a bad signature; an empty message is still checked normally.
    if (signature.size() != crypto_sign_BYTES || public_key.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    // Zero from libsodium means the signature is valid for this message and key; any other value
    // is false.
    return crypto_sign_verify_detached(
               reinterpret_cast<const unsigned char*>(signature.data()),
               reinterpret_cast<const unsigned char*>(message.data()), message.size(),
               reinterpret_cast<const unsigned char*>(public_key.data())) == 0;
}

} // namespace velm
