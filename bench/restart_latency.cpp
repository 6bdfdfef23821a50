// Restart latency on exit code 86: a minimal child prints a line, prints the time of its exit
// and exits with 86; measured is the time from that exit to the next child's first line arriving
// in the log, which this program watches through inotify.
//   bench_restart_latency [restarts=50]
#include "bench/bench_support.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <sys/inotify.h>
#include <unistd.h>

using namespace velm;

namespace {

// Reads CLOCK_MONOTONIC, the same clock the child stamps its exit with, so `seen - pending_exit`
// is a difference on one clock, in nanoseconds.
std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t restarts = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 50;
    bench::TempDataHome home;
    std::filesystem::path log = bench::log_path();
    std::filesystem::create_directories(log.parent_path());
    // The watch is on the log's folder, not the file, because the log may not exist yet: IN_CREATE
    // reports its creation and IN_MODIFY each later append.
    int watch = inotify_init1(IN_CLOEXEC);
    if (watch < 0 ||
        inotify_add_watch(watch, log.parent_path().c_str(), IN_MODIFY | IN_CREATE) < 0) {
        std::perror("inotify");
        return 1;
    }

    // Held in an optional so it can be ended with reset() before the summary is printed.
    std::optional<bench::SilencedStdout> silenced(std::in_place);

    Supervisor supervisor;
    supervisor.set_plan(LaunchPlan{VELM_RESTART_CHILD, {}, {}, std::nullopt});
    supervisor.start(SupervisorHost{&bench::identity(), nullptr});

    std::vector<double> latencies_ms;
    std::int64_t pending_exit = 0;
    std::string partial;
    int fd = -1;
    char events[4096];
    while (latencies_ms.size() < restarts) {
        // Blocks until the folder reports a change. The events are not parsed, since any event
        // only prompts a read of the log. A failed read ends the loop with what was measured so
        // far.
        if (read(watch, events, sizeof events) <= 0)
            break;
        // Taken right after waking and before reading, so a latency ends when the write was
        // noticed, not when its line was parsed.
        std::int64_t seen = monotonic_ns();
        // Opened on the first event, since the log may be created only then. It stays open, so
        // each read goes on from where the last one ended.
        if (fd < 0)
            fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        ssize_t n;
        // Reads to the current end. A line cut mid-write stays in `partial` until its rest
        // arrives.
        while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
            partial.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, newline);
            partial.erase(0, newline + 1);
            // 15 is the length of "child exits at ", so "child exits at 5000" sets pending_exit to
            // 5000.
            if (line.rfind("child exits at ", 0) == 0) {
                pending_exit = std::atoll(line.c_str() + 15);
            } else if (line == "child up" && pending_exit != 0) {
                latencies_ms.push_back(static_cast<double>(seen - pending_exit) / 1e6);
                pending_exit = 0;
            }
        }
    }
    supervisor.stop();
    silenced.reset();

    // Sorted so fixed indices give the figures: with 50 values the median is index 25 and p90 is
    // index 45.
    std::sort(latencies_ms.begin(), latencies_ms.end());
    if (latencies_ms.empty()) {
        std::fprintf(stderr, "no restart was seen\n");
        return 1;
    }
    std::printf("%zu restarts on exit code 86, child exit to the next child's first line in the "
                "log: median %.2f ms, min %.2f ms, p90 %.2f ms, max %.2f ms (target median <= 20 "
                "ms)\n",
                latencies_ms.size(), latencies_ms[latencies_ms.size() / 2], latencies_ms.front(),
                latencies_ms[latencies_ms.size() * 9 / 10], latencies_ms.back());
    return 0;
}
