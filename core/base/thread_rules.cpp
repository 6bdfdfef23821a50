// The thread rules' checks: one comparison of thread ids per checked call.
#include "core/base/thread_rules.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velm {

namespace {

#ifdef VELM_THREAD_CHECKS
// A compile-time constant, so with `if constexpr` an unchecked build drops the check bodies
// entirely.
constexpr bool k_checked = true;
#else
constexpr bool k_checked = false;
#endif

// Holds the default id, which matches no thread, until adopt_main_thread runs. It is atomic so
// other threads may read it while it is set.
std::atomic<std::thread::id> g_main_thread{};

// Aborts rather than returning, so a broken rule cannot go on running.
[[noreturn]] void stop(const char* function, const char* file, int line, const char* rule) {
    std::fprintf(stderr, "velm: thread rule broken: %s (%s:%d) is %s\n", function, file, line,
                 rule);
    std::fflush(stderr);
    std::abort();
}

} // namespace

void adopt_main_thread() {
    g_main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() {
    // Before adoption this compares the default id with a real thread's id, so it is false on
    // every thread.
    return g_main_thread.load() == std::this_thread::get_id();
}

void expect_main_thread(const char* function, const char* file, int line) {
    if constexpr (k_checked) {
        std::thread::id main = g_main_thread.load();
        // An unadopted main thread skips the check, as the header promises for tests.
        if (main != std::thread::id{} && main != std::this_thread::get_id())
            stop(function, file, line,
                 "for the main thread only, and was called on another thread");
    }
}

void expect_worker_thread(const char* function, const char* file, int line) {
    if constexpr (k_checked) {
        // Before adoption no thread's id matches the default id, so nothing is stopped.
        if (g_main_thread.load() == std::this_thread::get_id())
            stop(function, file, line, "never for the main thread, and was called on it");
    }
}

bool thread_rules_checked() {
    return k_checked;
}

} // namespace velm
