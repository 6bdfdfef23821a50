// Which documents the main window may show: the admin window is never handed to another program
// that holds the local server's port, whatever answers there.
#pragma once

#include "core/platform/socket_owner.h"
#include "core/shell/app_state.h"
#include "core/shell/host.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// Emitted to every window when the policy refused a document, with the reason as a JSON string:
// "foreign" (another program holds the port) or "gone" (whatever answered no longer listens).
inline constexpr std::string_view k_handover_refused_event = "shell://handover-refused";

// Whether the address is the local server's origin (any path, query or fragment).
bool is_admin_server_address(std::string_view url);

// Whether a top-level document from the address must pass the handover check before the window
// shows it: on the admin role, the main window's documents from the local server's address.
// Frames are never asked about: they belong to the document that holds them.
bool needs_handover_check(Role role, std::string_view window_label, std::string_view url);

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

    static std::shared_ptr<ListenerCheck> create(std::string ipv4_address, std::uint16_t port,
                                                 Root root);
    static std::shared_ptr<ListenerCheck> create_with(Tables tables, Root root);

    // Answers `done` once, on the check's worker thread, with the owner as it is after the
    // request: a request made while a look is under way waits for the next. At most one worker
    // runs; when none can be started the caller's thread looks instead.
    void ask(Done done);

private:
    ListenerCheck(Tables tables, Root root)
        : m_tables(std::move(tables)), m_root(std::move(root)) {}
    void work();
    ListenerOwner look();

    struct Seen {
        std::optional<std::uint32_t> root;
        std::vector<std::uint64_t> sockets;
        ListenerOwner owner;
    };

    const Tables m_tables;
    const Root m_root;
    std::mutex m_lock; // guards the next two; never held while looking or answering
    std::vector<Done> m_waiting;
    bool m_working = false;
    std::optional<Seen> m_seen; // touched by the one looking thread only
};

// The admin main window's document policy: a document from the local server's address is shown
// only while every socket listening there belongs to the supervised server's tree; otherwise it
// is refused and the windows hear why. Anything else is allowed at once, on the calling thread.
DocumentPolicy handover_policy(std::shared_ptr<AppState> state);

} // namespace velm
