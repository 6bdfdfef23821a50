// The update installer's side of a new version's first start: the shell is started detached (a
// session of its own, standard streams on /dev/null) with one end of a socket pair that only it
// inherits, and says there that its main window works (start_report.h). The channel has no name
// in the file system or on the network, so no other local user can speak on it or listen.
#pragma once

#include "core/base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velm {

// Variables put into a child's environment, replacing any of the same name.
using EnvAdditions = std::vector<std::pair<std::string, std::string>>;

// As spawn_detached (detached_process.h), with variables added to the environment. The update's
// own variables of start_report.h pass on only when `env` sets them.
Result<std::uint32_t> spawn_detached_with(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const EnvAdditions& env);

// This process becomes `program` (execve), with variables added to the environment; returns
// only when that fails. Main thread, while it is the only thread.
Result<void> replace_process_with(const std::filesystem::path& program,
                                  const std::vector<std::string>& args, const EnvAdditions& env);

enum class StartOutcome {
    Ready,    // it said its main window works
    Ended,    // it ended first
    TimedOut, // neither within the time
};

// Owns the channel and a handle on the started process. One thread at a time.
class WatchedStart {
public:
    static Result<WatchedStart> spawn(const std::filesystem::path& program,
                                      const std::vector<std::string>& args);
    WatchedStart(WatchedStart&& other) noexcept;
    WatchedStart& operator=(WatchedStart&& other) noexcept;
    WatchedStart(const WatchedStart&) = delete;
    WatchedStart& operator=(const WatchedStart&) = delete;
    // A process that runs on is left running.
    ~WatchedStart();

    StartOutcome wait(std::chrono::milliseconds timeout);
    struct End {
        bool normal;     // exit status 0
        std::string how; // "exit status 1", "signal 11"
    };
    // After Ready: how the process ended, when it did within `timeout`; nothing while it runs.
    // What a process that failed (not exit status 0) started in its session is killed.
    std::optional<End> wait_for_end(std::chrono::milliseconds timeout);
    // Kills the process and whatever it started in its session, waits a few seconds at most for
    // it to be gone, and answers how it ended ("exit status 127", "signal 11").
    std::string end();

private:
    WatchedStart() = default;
    void release();

    int m_pid = -1;
    int m_pidfd = -1;
    int m_channel = -1;
};

} // namespace velm
