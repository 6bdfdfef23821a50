// The supervisor's restart and capture figures on Windows (informational under Wine), with the
// Windows test child as the server:
//   restart: a child that exits with 86, restarted N times; the time per restart cycle, from one
//            child's start to the next one's, process creation included.
//   capture: a child that floods its standard output; the time until the last byte is in the
//            log, and the rate.
//   bench_supervisor_win.exe [restarts=50] [megabytes=50]
// Writes its log under the Local AppData folder of the running user and removes it at the end.
#include "core/identity/app_identity.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/server/output_log.h"
#include "core/server/supervisor.h"
#include "tests/core/win/test_child.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace velm;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the plan until the supervisor reports "stopped" and its threads are done; seconds.
double run_until_stopped(LaunchPlan plan) {
    SupervisorOptions options;
    options.echo_output = false;
    Supervisor supervisor(options);
    supervisor.set_plan(std::move(plan));
    auto start = Clock::now();
    supervisor.start(SupervisorHost{&app_identity(Role::Admin), nullptr});
    while (supervisor.status().state != SupervisorState::Stopped || supervisor.active_threads())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    int restarts = argc > 1 ? std::atoi(argv[1]) : 50;
    long long megabytes = argc > 2 ? std::atoll(argv[2]) : 50;
    auto log = output_log_path(app_identity(Role::Admin));
    if (!log) {
        std::fprintf(stderr, "no log folder: %s\n", log.error().c_str());
        return 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(log.value().parent_path(), ignored);

    auto runs = std::filesystem::temp_directory_path() / "velm-bench-runs";
    std::filesystem::remove(runs, ignored);
    std::vector<std::string> args = {"exits", path_text(runs)};
    for (int i = 0; i < restarts; ++i)
        args.push_back("86");
    args.push_back("0");
    double restart_seconds =
        run_until_stopped({test::windows_test_child(), args, {}, std::nullopt});
    std::printf("restart on exit 86: %d restarts, %.2f ms per restart cycle\n", restarts,
                restart_seconds * 1000 / restarts);

    std::filesystem::remove_all(log.value().parent_path(), ignored);
    long long bytes = megabytes * 1024 * 1024;
    double capture_seconds = run_until_stopped(
        {test::windows_test_child(), {"flood", std::to_string(bytes)}, {}, std::nullopt});
    std::printf("capture: %lld MiB in %.2f s, %.1f MiB/s\n", megabytes, capture_seconds,
                static_cast<double>(megabytes) / capture_seconds);

    std::filesystem::remove(runs, ignored);
    std::filesystem::remove_all(log.value().parent_path(), ignored);
    return 0;
}
