// What the shell tells the service manager that runs it as a unit (systemd, Type=notify): that
// its main window shows its first page, and, while its main thread turns, that it is alive.
// Without NOTIFY_SOCKET in the environment the shell runs unmanaged and nothing is sent.
#pragma once

#include <chrono>
#include <string>

namespace velm {

struct ServiceManagerInfo {
    // A service manager gave the shell its notify socket.
    bool managed = false;
    // The unit the shell runs in, e.g. "velm-tv.service"; empty when it cannot be told.
    std::string unit;
    // How often the main loop says it is alive: half the manager's watchdog time, so that one
    // late tick is not yet fatal. Zero: the manager keeps no watchdog.
    std::chrono::milliseconds watchdog_period{0};

    bool operator==(const ServiceManagerInfo&) const = default;
};

// What the environment said at start; the same answer on every call. Any thread.
const ServiceManagerInfo& service_manager_info();
// Once per process; later calls send nothing. Any thread.
void notify_service_ready();
// Main thread only: it is the main thread's turning that the watchdog watches.
void notify_service_alive();

} // namespace velm
