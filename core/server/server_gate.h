// The gate between the admin's windows and the local server's origin. Closed, nothing of the
// server's pages may reach the port (the host blocks every load there); it opens only when a
// document is asked for and the owner check finds the supervised server's tree behind every
// listening socket, and closes the moment the supervisor reports the server's end or the check
// finds the port in other hands.
#pragma once

#include "core/base/event_sink.h"
#include "core/server/listener_check.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace velm {

class Supervisor;

// Emitted to every window when a document of the server's origin was refused, with the reason
// as a JSON string: "foreign" (another program holds the port) or "gone" (nothing listens).
inline constexpr std::string_view k_handover_refused_event = "shell://handover-refused";
// Emitted when a look at the port, without any request, found it changed hands: "foreign"
// (another program took it) or "server" (the supervised server listens there again); and at
// every look "unfiltered" while the origin's loads cannot be blocked by the host's filter.
inline constexpr std::string_view k_server_port_event = "shell://server-port";

// Whether the address is the local server's origin (any path, query or fragment).
bool is_admin_server_address(std::string_view url);

// Why the gate closed.
enum class GateClosed {
    ServerEnded, // the supervisor reported the server's exit (or a restart)
    Foreign,     // another program holds the port
    Gone,        // nothing listens any more
};

// Any thread; the gate's lock is held only for its own fields, never while checking, answering
// or telling the watcher.
class ServerGate : public std::enable_shared_from_this<ServerGate> {
public:
    // Told of every opening (nothing) and closing (why), on any thread; the state may have
    // moved on by the time it runs, so it reads is_open() for what is in force.
    using Watcher = std::function<void(std::optional<GateClosed> closed)>;

    // Takes the tree's listening sockets when the gate opens; empty: nothing is held.
    using Hold = std::function<HeldSockets()>;

    // How long a close waits on its thread for the windows to leave the origin; past it the
    // thread goes on and the port stays held until they have.
    static constexpr std::chrono::milliseconds k_release_wait{5000};
    // Without the host's filter, requests the engine had taken before the windows left still
    // come: the port is let go only once nothing has reached it for the quiet time (bounded).
    static constexpr std::chrono::milliseconds k_unfiltered_drain_quiet{300};
    static constexpr std::chrono::milliseconds k_unfiltered_drain_limit{3000};

    static std::shared_ptr<ServerGate>
    create(std::shared_ptr<ListenerCheck> check, std::shared_ptr<EventSink> events, Hold hold = {},
           std::chrono::milliseconds release_wait = k_release_wait);
    // Over the supervisor's server: 127.0.0.1:4200, rooted at the supervised process.
    static std::shared_ptr<ServerGate> for_supervisor(const Supervisor& supervisor,
                                                      std::shared_ptr<EventSink> events);

    // Before the first change; replaces any earlier watcher.
    void set_watcher(Watcher watcher);
    bool is_open() const;

    // A window asks to show a document of the server's origin. Open: answered true at once on
    // the calling thread. Closed: the owner check runs and `decide` is answered on its thread,
    // true once the tree owns the port (the gate opens first), false otherwise (the windows
    // hear why). A change of the server meanwhile refuses it.
    void admit(std::function<void(bool)> decide);
    // The supervisor's status by name: anything but "running" closes the gate at once.
    // While the gate is open it holds the server's listening sockets, so the port cannot pass to
    // another program between the server's exit and the windows' leaving: whatever a document
    // of the origin still sends meanwhile waits in the held socket's queue and is reset with
    // it. A close lets go of them only once the watcher has called windows_closed(), never
    // after a time; it waits for that on the closing thread for at most the release wait
    // (without a watcher it does not wait).
    void note_server_status(std::string_view state);
    // The host has every window off the origin after a close: each has committed a document
    // elsewhere in its web process, or is gone.
    void windows_closed();
    // A sink that tells the gate each supervisor status before passing every event on to
    // `events`: the gate closes on the supervisor's own thread, before any window hears of it.
    std::shared_ptr<EventSink> hearing_status(std::shared_ptr<EventSink> events);
    // The host could not build its filter: the windows leave the origin before the port goes
    // (as always), and the pages hear at every look that the protection runs without it.
    void run_unfiltered();
    // A look without a request, made regularly by the host: an open gate closes when the port
    // is no longer the tree's; the pages hear of a stranger on it at every look, and of the
    // server back on it once.
    void recheck();

private:
    ServerGate(std::shared_ptr<ListenerCheck> check, std::shared_ptr<EventSink> events, Hold hold,
               std::chrono::milliseconds release_wait)
        : m_check(std::move(check)), m_events(std::move(events)), m_hold(std::move(hold)),
          m_release_wait(release_wait) {}
    // Closes an open gate unless it opened again since `epoch`; the watcher hears of it.
    void close(GateClosed why, std::optional<std::uint64_t> epoch);
    // Whether a watcher heard it.
    bool tell(std::optional<GateClosed> change);
    void hold_sockets(std::uint64_t epoch);
    void emit(std::string_view event, std::string_view reason);

    const std::shared_ptr<ListenerCheck> m_check;
    const std::shared_ptr<EventSink> m_events;
    const Hold m_hold;
    const std::chrono::milliseconds m_release_wait;
    mutable std::mutex m_lock;
    std::condition_variable m_closed_in_windows;
    HeldSockets m_held;
    // Held past a close's wait, until the windows have left.
    std::vector<HeldSockets> m_kept;
    // A close is letting go of the sockets, or keeps them: a look now would take them for a
    // stranger's.
    bool m_releasing = false;
    std::uint64_t m_closes = 0, m_closes_done = 0;
    bool m_open = false;
    // Counts the server's ends: an answer looked up before the last end opens nothing.
    std::uint64_t m_epoch = 0;
    std::optional<ListenerOwner> m_last_seen; // by recheck(): the server is announced once
    bool m_unfiltered = false;
    Watcher m_watcher;
};

} // namespace velm
