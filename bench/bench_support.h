// Shared pieces of the supervision benchmarks: a private data home for the log, the fake server's
// plan, memory and CPU readings.
#pragma once

#include "core/server/output_log.h"
#include "core/server/supervisor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velm::bench {

// Points XDG_DATA_HOME at a fresh folder for the run and removes it afterwards.
class TempDataHome {
public:
    TempDataHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velm-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        m_path = pattern;
        setenv("XDG_DATA_HOME", m_path.c_str(), 1);
    }
    ~TempDataHome() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline const AppIdentity& identity() {
    return app_identity(Role::Admin);
}

inline std::filesystem::path log_path() {
    return output_log_path(identity()).value();
}

inline LaunchPlan fake_server(std::vector<std::string> args) {
    LaunchPlan plan{
        VELM_NODE,
        {(std::filesystem::path(VELM_SOURCE_DIR) / "tests/fake-server/server.js").string(),
         "--no-listen"},
        {},
        std::nullopt};
    plan.args.insert(plan.args.end(), args.begin(), args.end());
    return plan;
}

template <typename Condition> void wait_until(Condition condition) {
    while (!condition())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Runs the plan until the server has stopped and every reader has finished; seconds taken.
inline double run_to_end(Supervisor& supervisor, const LaunchPlan& plan) {
    supervisor.set_plan(plan);
    auto start = std::chrono::steady_clock::now();
    supervisor.start(SupervisorHost{&identity(), nullptr});
    wait_until([&] {
        return supervisor.status().state != SupervisorState::Running &&
               supervisor.active_threads() == 0;
    });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A /proc/self/status field in KiB, e.g. "VmRSS" or "VmHWM".
inline long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

inline double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sends this process's stdout to /dev/null until scope end: the server's echo goes where a
// windowed shell's stdout would, and the figures printed afterwards still reach the terminal.
class SilencedStdout {
public:
    SilencedStdout() {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~SilencedStdout() {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    int m_saved = -1;
};

} // namespace velm::bench
