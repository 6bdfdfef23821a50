// Who owns the local server's listening port, asked of the system's tables off the caller's
// thread: the admin's windows reach the port only while it is the supervised server's.
#pragma once

#include "core/platform/socket_owner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// listener_owner(), except that a socket that reads as nobody's while there is a tree is asked
// about again for up to 100 ms: a server that was just killed keeps its listening socket for a
// few milliseconds after its descriptors are gone, and that is not another program. Blocks for
// that long only then.
ListenerOwner settled_listener_owner(std::string_view ipv4_address, std::uint16_t port,
                                     std::optional<std::uint32_t> root_pid);

// Who holds the sockets listening at an address, asked off the caller's thread and remembered:
// the process table is scanned again only when the tree's root or the listening sockets changed
// since the last answer. Any thread; the owner lives as long as any pending answer needs it.
// The root and the tables are asked on the looking thread.
class ListenerCheck : public std::enable_shared_from_this<ListenerCheck> {
public:
    using Root = std::function<std::optional<std::uint32_t>()>;
    using Done = std::function<void(ListenerOwner)>;
    // The tables behind settled_listener_owner() and listening_sockets(); tests count them.
    struct Tables {
        std::function<ListenerOwner(std::optional<std::uint32_t>)> owner;
        std::function<std::vector<std::uint64_t>()> sockets;
    };
    // Starts the looking thread; an empty one uses start_worker_thread. Tests put their own.
    using StartThread = std::function<bool(std::function<void()>)>;

    static std::shared_ptr<ListenerCheck> create(std::string ipv4_address, std::uint16_t port,
                                                 Root root);
    static std::shared_ptr<ListenerCheck> create_with(Tables tables, Root root,
                                                      StartThread start = {});

    // Answers `done` once, on the check's worker thread, with the owner as it is after the
    // request: a request made while a look is under way waits for the next. At most one worker
    // runs. The caller's thread never looks: when no worker can be started, the request waits
    // for the next ask that can start one.
    void ask(Done done);

private:
    ListenerCheck(Tables tables, Root root, StartThread start)
        : m_tables(std::move(tables)), m_root(std::move(root)), m_start(std::move(start)) {}
    void work();
    ListenerOwner look();

    struct Seen {
        std::optional<std::uint32_t> root;
        std::vector<std::uint64_t> sockets;
        ListenerOwner owner;
    };

    const Tables m_tables;
    const Root m_root;
    const StartThread m_start;
    std::mutex m_lock; // guards the next two; never held while looking or answering
    std::vector<Done> m_waiting;
    bool m_working = false;
    std::optional<Seen> m_seen; // touched by the one looking thread only
};

} // namespace velm
