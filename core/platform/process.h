// Starting the local server as a child process, waiting for it and ending its whole tree.
#pragma once

#include "core/base/result.h"
#include "core/platform/pipe.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm {

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args; // after the program's own name
    // Added to the shell's environment; a name that exists already is replaced.
    std::vector<std::pair<std::string, std::filesystem::path>> env;
    std::optional<std::filesystem::path> cwd;
};

// Whether the kill-on-close guard holds a child, which ends its tree when the shell ends in any
// way. Without it, only kill_tree() ends the tree.
enum class TreeGuard {
    Held,
    AssignFailed, // the guard exists but could not take this child
    Unavailable,  // no guard in this process
};

struct ExitStatus {
    std::optional<int> code; // absent when a signal ended the process
    int signal = 0;
};

// Move-only handle of a started child.
class ChildProcess {
public:
    ChildProcess();
    ~ChildProcess();
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;

    std::uint32_t pid() const;
    TreeGuard guard() const;
    // Blocks until the child has ended. Any thread, one caller at a time. The process id stays
    // reserved for this handle until it is destroyed, so kill_tree() never hits a stranger.
    Result<ExitStatus> wait() const;
    // SIGKILL to the child and every process of its tree, also those that left its session or
    // lost their parent; returns when they are gone. Any thread, also while another one waits.
    // After the child ended, it ends what the child left behind.
    void kill_tree() const;

    struct Impl;

private:
    friend class ProcessLauncher;
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

struct SpawnedProcess {
    ChildProcess child;
    PipeReadEnd output; // the child's standard output
    PipeReadEnd error;  // the child's standard error
    // The guard of earlier spawns had ended (killed, crashed) and a new one holds this child.
    bool guard_replaced = false;
};

// Starts children: standard input from /dev/null, standard output and error into two new pipes,
// a session of their own, every descriptor of the shell closed. Every spawn first makes sure a
// guard helper runs: the first one starts it, and a later one finds out whether it has ended,
// reaps it and starts a new one. Only while no guard can be started are children started
// directly. Any thread.
class ProcessLauncher {
public:
    explicit ProcessLauncher(std::filesystem::path guard_helper);
    // Ends the guard, and with it every tree it still holds.
    ~ProcessLauncher();
    ProcessLauncher(const ProcessLauncher&) = delete;
    ProcessLauncher& operator=(const ProcessLauncher&) = delete;

    // The process-wide launcher, with default_guard_helper(); lives until the process ends.
    static std::shared_ptr<ProcessLauncher> shared();

    // Fails with the system's text when the program cannot be started, e.g.
    // "No such file or directory (os error 2)".
    Result<SpawnedProcess> spawn(const SpawnRequest& request);

    // The guard's process id once it runs.
    std::optional<std::uint32_t> guard_pid() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

inline constexpr std::string_view k_guard_helper_name = "velm-process-guard";

// The helper beside the running executable (the installed layout), else, in a development build
// only, the one this build made. A release build names no other place: empty when it is missing.
std::filesystem::path default_guard_helper();

} // namespace velm
