// The admin window's handover check against the owner of the local server's listening socket.
#include "core/ui/navigation_policy.h"

#include "core/base/thread_rules.h"
#include "core/platform/socket_owner.h"

#include <chrono>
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

bool may_navigate(const AppState& state, std::string_view window_label, std::string_view url) {
    expect_main_thread();
    if (state.role != Role::Admin || window_label != k_main_window_label ||
        !is_admin_server_address(url))
        return true;
    // Nothing listening is let through: the load then fails like any unreachable address.
    return settled_listener_owner(k_admin_server_host, k_admin_server_port,
                                  state.supervisor.process_id()) != ListenerOwner::Foreign;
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

} // namespace velm
