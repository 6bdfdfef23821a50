// BCryptGenRandom with the system's preferred generator.
#include "core/platform/random_bytes.h"

#include <string>
#include <windows.h>

#include <bcrypt.h>

namespace velm {

// BCryptGenRandom writes straight into the string's storage; a null algorithm handle is what lets
// BCRYPT_USE_SYSTEM_PREFERRED_RNG pick the generator.
Result<std::string> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                      static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // A negative NTSTATUS is an error; any other status counts as success.
    if (status < 0)
        return Error{"the system's random source failed (status " + std::to_string(status) + ")"};
    return bytes;
}

} // namespace velm
