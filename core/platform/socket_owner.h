// Who holds a listening TCP socket: the admin window is handed over only to the supervised
// server, never to another program (another local user's included) that took its port first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace velm {

enum class ListenerOwner {
    None,    // nothing listens for that address and port
    Tree,    // every socket that would take a connection belongs to the process tree
    Foreign, // at least one belongs to another process, or to nobody the shell can see
};

// Looks at the sockets that would accept a connection to the IPv4 address and port (those bound
// to it, to the wildcard address, and their IPv6 forms) and at the descriptors of root_pid, its
// descendants and the processes of its session and process group. Any thread; reads the
// system's tables and never blocks on anything else.
ListenerOwner listener_owner(std::string_view ipv4_address, std::uint16_t port,
                             std::optional<std::uint32_t> root_pid);

// The sockets that listener_owner() looks at, each named by what stays the same while that
// socket lives (Linux: its inode; Windows: its owner's process id), sorted. The same list means
// the same sockets, so the same owners. Any thread; reads the socket tables only, not the
// process table.
std::vector<std::uint64_t> listening_sockets(std::string_view ipv4_address, std::uint16_t port);

} // namespace velm
