// No libsodium for this build: nothing is signed, nothing verifies.
#include "core/platform/ed25519.h"

namespace velm {

Result<Ed25519Keys> ed25519_keys_from_seed(std::string_view) {
    return Error{"signatures are not available on this system"};
}

Result<std::string> ed25519_sign(std::string_view, const Ed25519Keys&) {
    return Error{"signatures are not available on this system"};
}

bool ed25519_verify(std::string_view, std::string_view, std::string_view) {
    return false;
}

} // namespace velm
