// Application identities of the three executables.
#include "core/identity/app_identity.h"

#include "core/text/utf8.h"

namespace velm {

namespace {

constexpr AppIdentity k_identities[] = {
    {"Velm Admin", "velm-admin", VELM_SHELL_VERSION, VELM_APP_ID_PREFIX ".admin"},
    {"Velm Client", "velm-client", VELM_SHELL_VERSION, VELM_APP_ID_PREFIX ".client"},
    {"Velm TV", "velm-tv", VELM_SHELL_VERSION, VELM_APP_ID_PREFIX ".tv"},
};

// C0, DEL and C1 code points, the quotation mark and the backslash. The version goes between
// double quotes unescaped, so each of these would change the script.
bool breaks_script(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'\\';
}

} // namespace

const AppIdentity& app_identity(Role role) {
    return k_identities[static_cast<int>(role)];
}

std::string_view shell_version() {
    return VELM_SHELL_VERSION;
}

std::optional<std::string> shell_identity_script(std::string_view version, Role role) {
    bool refused = false;
    // Text that is not UTF-8 is refused as well: it could not be checked character by character.
    bool valid = utf8_for_each(version, [&](char32_t c) { refused = refused || breaks_script(c); });
    if (refused || !valid)
        return std::nullopt;
    std::string script = "window.__VELM_SHELL__ = Object.freeze({ version: \"";
    script += version;
    script += "\", role: \"";
    script += role_wire_name(role);
    script += "\" });";
    return script;
}

std::optional<std::string> shell_identity_script(const AppIdentity& identity, Role role) {
    return shell_identity_script(identity.version, role);
}

} // namespace velm
