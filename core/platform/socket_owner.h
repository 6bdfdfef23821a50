// Who holds a listening TCP socket: the admin window is handed over only to the supervised
// server, never to another program (another local user's included) that took its port first.
#pragma once

#include <chrono>
#include <cstddef>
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
// to it or to the wildcard address, to its IPv6 form, and to IPv6's wildcard unless that socket
// takes IPv6 only; a socket elsewhere on the port changes nothing) and at the descriptors of
// root_pid, its
// descendants and the processes of its session and process group. Any thread; reads the
// system's tables and never blocks on anything else.
ListenerOwner listener_owner(std::string_view ipv4_address, std::uint16_t port,
                             std::optional<std::uint32_t> root_pid);

// The sockets that listener_owner() looks at, each named by what stays the same while that
// socket lives (Linux: its inode; Windows: its owner's process id), sorted. The same list means
// the same sockets, so the same owners. Any thread; reads the socket tables only, not the
// process table.
std::vector<std::uint64_t> listening_sockets(std::string_view ipv4_address, std::uint16_t port);

// The sockets listening for the address and port that processes of the tree hold, duplicated
// into this process: while they are held the port stays taken whatever becomes of the tree, so
// no other program can bind it after the server's exit until the holder lets go. Move-only.
class HeldSockets {
public:
    HeldSockets() = default;
    ~HeldSockets();
    HeldSockets(HeldSockets&& other) noexcept;
    HeldSockets& operator=(HeldSockets&& other) noexcept;
    HeldSockets(const HeldSockets&) = delete;
    HeldSockets& operator=(const HeldSockets&) = delete;

    std::size_t count() const { return m_handles.size(); }
    // Takes every connection that reaches the held sockets and resets it, until none has come
    // for `quiet` or `limit` has passed: requests an engine still sends to the port (retries,
    // requests handed over before a page left) reach no one. Any thread; blocks that long.
    void drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

private:
    friend HeldSockets hold_listening_sockets(std::string_view, std::uint16_t,
                                              std::optional<std::uint32_t>);
    void release();
    std::vector<int> m_handles;
};

// Any thread. Holds nothing where the system does not let this process take the tree's
// descriptors (no such call, or not allowed) or does not need it (Windows).
HeldSockets hold_listening_sockets(std::string_view ipv4_address, std::uint16_t port,
                                   std::optional<std::uint32_t> root_pid);

} // namespace velm
