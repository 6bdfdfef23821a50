// systemd's notify protocol through libsystemd. The variables stay in the environment: sd_notify
// reads NOTIFY_SOCKET at every call, and a child that inherits them cannot speak for the shell
// (the units accept notifications from the main process only; WATCHDOG_PID names the shell).
#include "core/platform/service_notify.h"

#include "core/base/thread_rules.h"
#include "core/platform/file.h"

#include <systemd/sd-daemon.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace velm {

namespace {

// /proc/self/cgroup is a few lines; more is not the kernel's.
constexpr std::size_t k_cgroup_bytes = 8192;

// The last ".service" component of the shell's cgroup path (v2 line, else v1's name=systemd).
std::string unit_from_cgroups() {
    auto file = File::open_read("/proc/self/cgroup");
    if (!file)
        return {};
    auto text = file.value().read_to_end(k_cgroup_bytes);
    if (!text)
        return {};
    std::string found;
    std::string_view rest(text.value());
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        bool v2 = line.starts_with("0::");
        if (!v2 && line.find(":name=systemd:") == std::string_view::npos)
            continue;
        std::string_view path = line.substr(line.rfind(':') + 1);
        // A service's own processes may sit in a sub-group of it.
        while (!path.empty() && path != "/") {
            auto slash = path.rfind('/');
            std::string_view name = path.substr(slash + 1);
            if (name.ends_with(".service")) {
                if (v2 || found.empty())
                    found = std::string(name);
                break;
            }
            path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
        }
    }
    return found;
}

ServiceManagerInfo read_environment() {
    ServiceManagerInfo info;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    info.managed = socket && *socket;
    if (!info.managed)
        return info;
    info.unit = unit_from_cgroups();
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        info.watchdog_period = std::chrono::milliseconds(usec / 2000 > 0 ? usec / 2000 : 1);
    return info;
}

std::atomic<bool> g_ready_sent{false};

} // namespace

const ServiceManagerInfo& service_manager_info() {
    static const ServiceManagerInfo info = read_environment();
    return info;
}

void notify_service_ready() {
    if (!service_manager_info().managed || g_ready_sent.exchange(true))
        return;
    sd_notify(0, "READY=1\nSTATUS=The main window shows its first page");
}

void notify_service_alive() {
    expect_main_thread();
    if (service_manager_info().watchdog_period.count() > 0)
        sd_notify(0, "WATCHDOG=1");
}

} // namespace velm
