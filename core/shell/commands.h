// The commands the shell's own pages call, behind one dispatcher: the seven of every shell and
// the two of server discovery.
#pragma once

#include "core/shell/app_state.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velm {

struct CommandOutcome {
    enum class Kind {
        Value,   // the command's result, in value
        Error,   // rejected with the plain text in error
        NotOurs, // no such command: the host refuses it with its own words
    };
    Kind kind = Kind::NotOurs;
    nlohmann::ordered_json value;
    std::string error;
};

// The text both admin-only commands are refused with on other roles.
inline constexpr std::string_view k_no_server_output = "no server output on this role";
// The text the discovery commands are refused with on the admin role, which never connects
// anywhere but to its own server.
inline constexpr std::string_view k_no_discovery = "no server discovery on this role";

// Main thread only. Matches the name exactly (letter case counts); args is the page's argument
// record. A malformed argument is refused with a text of our own and nothing is written.
CommandOutcome dispatch_command(AppState& state, std::string_view name, const nlohmann::json& args);

} // namespace velm
