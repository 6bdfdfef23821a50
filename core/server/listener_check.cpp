// The owner check of the local server's port, on a worker thread and remembered by socket.
#include "core/server/listener_check.h"

#include "core/base/worker_thread.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

namespace velm {

namespace {

// A killed server's socket outlived its descriptors by 2-15 ms when measured.
constexpr auto k_ending_grace = std::chrono::milliseconds(100);
constexpr auto k_ending_step = std::chrono::milliseconds(2);

} // namespace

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

std::shared_ptr<ListenerCheck> ListenerCheck::create_with(Tables tables, Root root,
                                                          StartThread start) {
    if (!start)
        start = [](std::function<void()> work) {
            auto started = start_worker_thread(std::move(work));
            if (!started)
                std::fprintf(stderr, "velm: the server port check cannot start: %s\n",
                             started.error().c_str());
            return static_cast<bool>(started);
        };
    return std::shared_ptr<ListenerCheck>(
        new ListenerCheck(std::move(tables), std::move(root), std::move(start)));
}

void ListenerCheck::ask(Done done) {
    {
        std::lock_guard lock(m_lock);
        m_waiting.push_back(std::move(done));
        if (m_working)
            return;
        m_working = true;
    }
    if (m_start([self = shared_from_this()] { self->work(); }))
        return;
    // No thread to be had: the request waits for the next ask, and nothing is scanned here.
    std::lock_guard lock(m_lock);
    m_working = false;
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

} // namespace velm
