// What `velm-<role> --help` prints: what the program is, and the parts a technician sets a
// machine up with (the systemd user unit, and on client and TV the kiosk session).
#pragma once

#include "core/identity/role.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// "velm-tv.service": the user unit that keeps the role's shell running.
std::string service_unit_name(Role role);

struct KioskSession {
    std::string_view file; // the session file's name without ".desktop": "velm-tv-kiosk"
    std::string_view name; // what the login screen lists: "Velm TV (kiosk)"
};
// Client and TV have one; the admin terminal runs on a desktop.
std::optional<KioskSession> kiosk_session(Role role);

// Whether the arguments ask for the help text ("--help" or "-h" anywhere).
bool asks_for_help(const std::vector<std::string>& args);
std::string shell_help_text(Role role);

} // namespace velm
