// Where the main window may go: the admin window is never handed to another program that holds
// the local server's port, whatever answers there.
#pragma once

#include "core/platform/socket_owner.h"
#include "core/shell/app_state.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace velm {

// Emitted to every window when the policy refused a navigation, with the reason as a JSON
// string; "foreign" is the only one.
inline constexpr std::string_view k_handover_refused_event = "shell://handover-refused";

// Whether the address is the local server's origin (any path, query or fragment).
bool is_admin_server_address(std::string_view url);

// Main thread only (it reads the system's socket and process tables, a few milliseconds). On the
// admin role, the main window may go to the local server's address only while nothing or the
// supervised server's process tree listens there; everything else may go anywhere.
bool may_navigate(const AppState& state, std::string_view window_label, std::string_view url);

// listener_owner(), except that a socket that reads as nobody's while there is a tree is asked
// about again for up to 100 ms: a server that was just killed keeps its listening socket for a
// few milliseconds after its descriptors are gone, and that is not another program. Blocks for
// that long only then.
ListenerOwner settled_listener_owner(std::string_view ipv4_address, std::uint16_t port,
                                     std::optional<std::uint32_t> root_pid);

} // namespace velm
