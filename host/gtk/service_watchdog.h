// Feeds the service manager's watchdog from the main loop, so that a main thread that stops
// turning stops the feeding and the manager ends and restarts the shell. Nothing without a
// watchdog in the environment. Main thread only.
#pragma once

#include <glib.h>

namespace velm::gtk {

class ServiceWatchdog {
public:
    // Starts feeding when the manager keeps a watchdog for the shell.
    ServiceWatchdog();
    ~ServiceWatchdog();
    ServiceWatchdog(const ServiceWatchdog&) = delete;
    ServiceWatchdog& operator=(const ServiceWatchdog&) = delete;

private:
    guint m_feed = 0;
    guint m_hold = 0;
};

} // namespace velm::gtk
