/*
 * Writes one line per named mark, stamped with monotonic milliseconds, to standard error when the
 * environment turns tracing on. The switch is read once, and startup_mark_once remembers every
 * name it has already marked.
 */
#include "host/gtk/startup_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

namespace velm::gtk {

namespace {

bool tracing() {
    // Read once on first use, so a later change to the environment is not seen. Only the exact
    // value "1" turns tracing on.
    static const bool on = [] {
        const char* value = std::getenv("VELM_STARTUP_TRACE");
        return value && std::strcmp(value, "1") == 0;
    }();
    return on;
}

} // namespace

void startup_mark(const char* name) {
    if (!tracing())
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "velm-startup: %s %.3f\n", name,
                 static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6);
}

void startup_mark_once(const char* name) {
    static std::set<std::string> seen;
    if (tracing() && seen.insert(name).second)
        startup_mark(name);
}

} // namespace velm::gtk
