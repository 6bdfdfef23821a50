#include "host/gtk/service_watchdog.h"

#include "core/platform/service_notify.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace velm::gtk {

namespace {

gboolean on_feed(gpointer) {
    notify_service_alive();
    return G_SOURCE_CONTINUE;
}

#ifdef VELM_TEST_HOOKS
// Tests hang the main thread on purpose: while the file VELM_TEST_HOLD_MAIN_FILE names exists,
// the main thread sleeps and every other thread goes on. Not in a build made for installing.
gboolean on_hold_check(gpointer data) {
    const auto* path = static_cast<const std::string*>(data);
    while (access(path->c_str(), F_OK) == 0)
        g_usleep(20 * 1000);
    return G_SOURCE_CONTINUE;
}
#endif

} // namespace

ServiceWatchdog::ServiceWatchdog() {
    auto period = service_manager_info().watchdog_period;
    if (period.count() > 0) {
        auto ms = static_cast<guint>(std::min<long long>(period.count(), G_MAXUINT));
        m_feed = g_timeout_add(ms, on_feed, nullptr);
    }
#ifdef VELM_TEST_HOOKS
    if (const char* path = std::getenv("VELM_TEST_HOLD_MAIN_FILE"); path && *path)
        m_hold = g_timeout_add_full(G_PRIORITY_DEFAULT, 100, on_hold_check, new std::string(path),
                                    [](gpointer data) { delete static_cast<std::string*>(data); });
#endif
}

ServiceWatchdog::~ServiceWatchdog() {
    if (m_feed)
        g_source_remove(m_feed);
    if (m_hold)
        g_source_remove(m_hold);
}

} // namespace velm::gtk
