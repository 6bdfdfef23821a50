// The admin window's handover check against the owner of the local server's listening socket.
#include "core/ui/navigation_policy.h"

#include "core/base/thread_rules.h"
#include "core/platform/socket_owner.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace velm {

namespace {

// The parts of k_admin_server_url.
constexpr std::string_view k_admin_server_host = "127.0.0.1";
constexpr std::uint16_t k_admin_server_port = 4200;
constexpr std::string_view k_main_window_label = "main";
// A killed server's socket outlived its descriptors by 2-15 ms when measured.
constexpr auto k_ending_grace = std::chrono::milliseconds(100);
constexpr auto k_ending_step = std::chrono::milliseconds(2);

} // namespace

bool is_admin_server_address(std::string_view url) {
    if (!url.starts_with(k_admin_server_url))
        return false;
    url.remove_prefix(k_admin_server_url.size());
    return url.empty() || url.front() == '/' || url.front() == '?' || url.front() == '#';
}

bool needs_handover_check(Role role, std::string_view window_label, std::string_view url) {
    return role == Role::Admin && window_label == k_main_window_label &&
           is_admin_server_address(url);
}

ListenerOwner settled_listener_owner(std::string_view ipv4_address, std::uint16_t port,
                                     std::optional<std::uint32_t> root_pid) {
    ListenerOwner owner = listener_owner(ipv4_address, port, root_pid);
    if (owner != ListenerOwner::Foreign || !root_pid)
        return owner;
    auto until = std::chrono::steady_clock::now() + k_ending_grace;
    while (owner == ListenerOwner::Foreign && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(k_ending_step);
        owner = listener_owner(ipv4_address, port, root_pid);
    }
    return owner;
}

std::shared_ptr<ListenerCheck> ListenerCheck::create(std::string ipv4_address, std::uint16_t port,
                                                     Root root) {
    Tables tables{
        .owner =
            [ipv4_address, port](std::optional<std::uint32_t> root_pid) {
                return settled_listener_owner(ipv4_address, port, root_pid);
            },
        .sockets = [ipv4_address, port] { return listening_sockets(ipv4_address, port); },
    };
    return create_with(std::move(tables), std::move(root));
}

std::shared_ptr<ListenerCheck> ListenerCheck::create_with(Tables tables, Root root) {
    return std::shared_ptr<ListenerCheck>(new ListenerCheck(std::move(tables), std::move(root)));
}

void ListenerCheck::ask(Done done) {
    {
        std::lock_guard lock(m_lock);
        m_waiting.push_back(std::move(done));
        if (m_working)
            return;
        m_working = true;
    }
    try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: a slow answer beats none.
        work();
    }
}

void ListenerCheck::work() {
    for (;;) {
        std::vector<Done> batch;
        {
            std::lock_guard lock(m_lock);
            if (m_waiting.empty()) {
                m_working = false;
                return;
            }
            batch.swap(m_waiting);
        }
        ListenerOwner owner = ListenerOwner::Foreign;
        try {
            owner = look();
        } catch (const std::exception&) {
            // Nothing known is nothing shown.
            m_seen.reset();
        }
        for (Done& done : batch) {
            try {
                done(owner);
            } catch (const std::exception&) {
                // One answer that failed must not keep the others waiting.
            }
        }
    }
}

ListenerOwner ListenerCheck::look() {
    std::optional<std::uint32_t> root = m_root();
    std::vector<std::uint64_t> before = m_tables.sockets();
    if (m_seen && m_seen->root == root && m_seen->sockets == before)
        return m_seen->owner;
    ListenerOwner owner = m_tables.owner(root);
    // Remembered only when the sockets held still while the owner was looked for.
    if (m_tables.sockets() == before)
        m_seen = Seen{root, std::move(before), owner};
    else
        m_seen.reset();
    return owner;
}

DocumentPolicy handover_policy(std::shared_ptr<AppState> state) {
    auto check = ListenerCheck::create(std::string(k_admin_server_host), k_admin_server_port,
                                       [state] { return state->supervisor.process_id(); });
    return [state, check](Host&, std::string_view label, std::string_view url,
                          std::function<void(bool)> decide) {
        if (!needs_handover_check(state->role, label, url)) {
            decide(true);
            return;
        }
        check->ask([state, decide = std::move(decide)](ListenerOwner owner) {
            if (owner == ListenerOwner::Tree) {
                decide(true);
                return;
            }
            // Something answered, so nothing listening now means it has gone again: whatever
            // it was, it was not shown to be the server.
            decide(false);
            // The page that asked learns why it stays.
            if (state->events)
                state->events->emit(k_handover_refused_event,
                                    owner == ListenerOwner::Foreign ? "\"foreign\"" : "\"gone\"");
        });
    };
}

} // namespace velm
