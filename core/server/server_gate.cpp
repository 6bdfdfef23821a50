// The admin windows' gate to the local server's origin.
#include "core/server/server_gate.h"

#include "core/identity/role.h"
#include "core/server/supervisor.h"

#include <chrono>
#include <string>

namespace velm {

namespace {

// The parts of k_admin_server_url.
constexpr std::string_view k_admin_server_host = "127.0.0.1";
constexpr std::uint16_t k_admin_server_port = 4200;

class StatusTee final : public EventSink {
public:
    StatusTee(std::shared_ptr<ServerGate> gate, std::shared_ptr<EventSink> next)
        : m_gate(std::move(gate)), m_next(std::move(next)) {}
    void emit(std::string_view event, const std::string& json_payload) override {
        if (event == k_server_status_event) {
            // The payload is the name as a JSON string, written by the supervisor itself.
            std::string_view name = json_payload;
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                m_gate->note_server_status(name.substr(1, name.size() - 2));
        }
        if (m_next)
            m_next->emit(event, json_payload);
    }

private:
    const std::shared_ptr<ServerGate> m_gate;
    const std::shared_ptr<EventSink> m_next;
};

} // namespace

bool is_admin_server_address(std::string_view url) {
    if (!url.starts_with(k_admin_server_url))
        return false;
    url.remove_prefix(k_admin_server_url.size());
    return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

std::shared_ptr<ServerGate> ServerGate::create(std::shared_ptr<ListenerCheck> check,
                                               std::shared_ptr<EventSink> events, Hold hold,
                                               std::chrono::milliseconds release_wait) {
    return std::shared_ptr<ServerGate>(
        new ServerGate(std::move(check), std::move(events), std::move(hold), release_wait));
}

std::shared_ptr<ServerGate> ServerGate::for_supervisor(const Supervisor& supervisor,
                                                       std::shared_ptr<EventSink> events) {
    auto check = ListenerCheck::create(std::string(k_admin_server_host), k_admin_server_port,
                                       [supervisor] { return supervisor.process_id(); });
    Hold hold = [supervisor] {
        return hold_listening_sockets(k_admin_server_host, k_admin_server_port,
                                      supervisor.process_id());
    };
    return create(std::move(check), std::move(events), std::move(hold));
}

void ServerGate::set_watcher(Watcher watcher) {
    std::lock_guard lock(m_lock);
    m_watcher = std::move(watcher);
}

bool ServerGate::is_open() const {
    std::lock_guard lock(m_lock);
    return m_open;
}

void ServerGate::admit(std::function<void(bool)> decide) {
    std::uint64_t epoch;
    {
        std::lock_guard lock(m_lock);
        if (m_open) {
            decide(true);
            return;
        }
        epoch = m_epoch;
    }
    m_check->ask([self = shared_from_this(), epoch,
                  decide = std::move(decide)](ListenerOwner owner) mutable {
        if (owner == ListenerOwner::Tree) {
            bool opened = false, stale = false;
            {
                std::lock_guard lock(self->m_lock);
                stale = self->m_epoch != epoch;
                if (!stale && !self->m_open)
                    self->m_open = opened = true;
            }
            // Looked up before the server's last end: ask again about the one there now.
            if (stale) {
                self->admit(std::move(decide));
                return;
            }
            if (opened) {
                self->hold_sockets(epoch);
                self->tell(std::nullopt);
            }
            decide(true);
            return;
        }
        GateClosed why = owner == ListenerOwner::Foreign ? GateClosed::Foreign : GateClosed::Gone;
        self->close(why, epoch);
        // The page that asked learns why it stays, before the refusal it may wait on.
        self->emit(k_handover_refused_event, why == GateClosed::Foreign ? "foreign" : "gone");
        decide(false);
    });
}

void ServerGate::note_server_status(std::string_view state) {
    if (state == "running")
        return;
    {
        std::lock_guard lock(m_lock);
        ++m_epoch;
    }
    close(GateClosed::ServerEnded, std::nullopt);
}

std::shared_ptr<EventSink> ServerGate::hearing_status(std::shared_ptr<EventSink> events) {
    return std::make_shared<StatusTee>(shared_from_this(), std::move(events));
}

void ServerGate::hold_sockets(std::uint64_t epoch) {
    if (!m_hold)
        return;
    HeldSockets held = m_hold();
    std::lock_guard lock(m_lock);
    // Closed again meanwhile: what was taken goes at once.
    if (m_open && m_epoch == epoch)
        m_held = std::move(held);
}

void ServerGate::windows_closed() {
    std::vector<HeldSockets> kept;
    bool unfiltered;
    {
        std::lock_guard lock(m_lock);
        m_closes_done = m_closes;
        kept = std::move(m_kept);
        m_kept.clear();
        if (!kept.empty())
            m_releasing = false;
        unfiltered = m_unfiltered;
    }
    m_closed_in_windows.notify_all();
    if (unfiltered)
        for (auto& held : kept)
            held.drain(k_unfiltered_drain_quiet, k_unfiltered_drain_limit);
}

void ServerGate::run_unfiltered() {
    std::lock_guard lock(m_lock);
    m_unfiltered = true;
}

void ServerGate::recheck() {
    std::uint64_t epoch;
    bool unfiltered, releasing;
    {
        std::lock_guard lock(m_lock);
        unfiltered = m_unfiltered;
        releasing = m_releasing;
        epoch = m_epoch;
    }
    // Every time: a page that loaded since must hear it too.
    if (unfiltered)
        emit(k_server_port_event, "unfiltered");
    if (releasing)
        return;
    m_check->ask([self = shared_from_this(), epoch](ListenerOwner owner) {
        bool changed;
        bool open;
        {
            std::lock_guard lock(self->m_lock);
            changed = self->m_last_seen != owner;
            self->m_last_seen = owner;
            open = self->m_open;
        }
        if (owner != ListenerOwner::Tree) {
            if (open)
                self->close(owner == ListenerOwner::Foreign ? GateClosed::Foreign
                                                            : GateClosed::Gone,
                            epoch);
            // Every time: a page that was between documents when it was first said must
            // still hear it.
            if (owner == ListenerOwner::Foreign)
                self->emit(k_server_port_event, "foreign");
            return;
        }
        if (!open && changed)
            self->emit(k_server_port_event, "server");
    });
}

void ServerGate::close(GateClosed why, std::optional<std::uint64_t> epoch) {
    HeldSockets held;
    std::uint64_t close_number;
    {
        std::lock_guard lock(m_lock);
        // Closed already, or opened again since the answer was looked up.
        if (!m_open || (epoch && *epoch != m_epoch))
            return;
        m_open = false;
        held = std::move(m_held);
        close_number = ++m_closes;
        m_releasing = held.count() > 0;
    }
    bool heard = tell(why);
    if (held.count() == 0)
        return;
    // The port stays the shell's until every window has left the origin.
    std::unique_lock lock(m_lock);
    bool left = !heard || m_closed_in_windows.wait_for(
                              lock, m_release_wait, [&] { return m_closes_done >= close_number; });
    if (!left) {
        // A window still shows the origin: the port is not let go on a time; this thread
        // goes on (a start meanwhile finds the port taken and is retried later).
        m_kept.push_back(std::move(held));
        return;
    }
    m_releasing = !m_kept.empty();
    bool unfiltered = m_unfiltered;
    lock.unlock();
    if (unfiltered)
        held.drain(k_unfiltered_drain_quiet, k_unfiltered_drain_limit);
    held = HeldSockets{};
}

bool ServerGate::tell(std::optional<GateClosed> change) {
    Watcher watcher;
    {
        std::lock_guard lock(m_lock);
        watcher = m_watcher;
    }
    if (!watcher)
        return false;
    watcher(change);
    return true;
}

void ServerGate::emit(std::string_view event, std::string_view reason) {
    if (m_events)
        m_events->emit(event, "\"" + std::string(reason) + "\"");
}

} // namespace velm
