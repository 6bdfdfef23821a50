// Each executable's application identity and the identity script its pages see.
#pragma once

#include "core/identity/role.h"

#include <optional>
#include <string>
#include <string_view>

namespace velm {

// Fixed at build time per executable; the identifier names the per-user folders.
struct AppIdentity {
    std::string_view product_name;    // "Velm TV": title of message boxes
    std::string_view executable_name; // "velm-tv"
    std::string_view version;         // "2.0.0"
    std::string_view identifier;      // reverse-domain, e.g. "com.velm.tv"
};

const AppIdentity& app_identity(Role role);

// The shell version as text (semantic version, pre-release and build metadata kept).
std::string_view shell_version();

// The one line that defines the frozen page global __VELM_SHELL__, or nothing when the
// version holds a character that would break out of its quotes.
std::optional<std::string> shell_identity_script(std::string_view version, Role role);
std::optional<std::string> shell_identity_script(const AppIdentity& identity, Role role);

} // namespace velm
