// Update endpoints and key from the build configuration.
#include "core/update/settings.h"

#include <utility>

namespace velm {

namespace {

// Rows are picked by the role's numeric value, so their order has to follow Role's values. All
// three roles share one public key.
constexpr UpdateSettings k_settings[] = {
    {VELM_UPDATE_ENDPOINT_ADMIN, VELM_UPDATE_PUBLIC_KEY},
    {VELM_UPDATE_ENDPOINT_CLIENT, VELM_UPDATE_PUBLIC_KEY},
    {VELM_UPDATE_ENDPOINT_TV, VELM_UPDATE_PUBLIC_KEY},
};

} // namespace

const UpdateSettings& update_settings(Role role) {
    return k_settings[static_cast<int>(role)];
}

std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version) {
    const std::pair<std::string_view, std::string_view> placeholders[] = {
        {"{{target}}", target},
        {"{{arch}}", arch},
        {"{{current_version}}", current_version},
    };
    // One pass, so that a value is never read as a placeholder itself.
    std::string url;
    // Example: "a/{{target}}-{{arch}}" with "linux" and "x86_64" gives "a/linux-x86_64". A value
    // that itself contains "{{arch}}" is copied as is, and an unknown "{{os}}" stays in the
    // result.
    while (!endpoint.empty()) {
        bool replaced = false;
        for (auto [name, value] : placeholders) {
            if (endpoint.starts_with(name)) {
                url += value;
                endpoint.remove_prefix(name.size());
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            url += endpoint.front();
            endpoint.remove_prefix(1);
        }
    }
    return url;
}

std::string update_platform_key(std::string_view target, std::string_view arch) {
    return std::string(target) + "-" + std::string(arch);
}

} // namespace velm
