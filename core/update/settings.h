// The update settings each executable is built with: its endpoint and the signing key.
#pragma once

#include "core/identity/role.h"

#include <string>
#include <string_view>

namespace velm {

struct UpdateSettings {
    // HTTPS, with the {{target}}, {{arch}} and {{current_version}} placeholders.
    std::string_view endpoint;
    // The minisign public key: Base64 of the two-line public key file.
    std::string_view public_key;
};

// Fixed at build time; nothing at run time can change either.
const UpdateSettings& update_settings(Role role);

// Every placeholder replaced; the rest of the template stays as written.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version);

// The member of the answer's "platforms" for this system, e.g. "linux-x86_64".
std::string update_platform_key(std::string_view target, std::string_view arch);

} // namespace velm
