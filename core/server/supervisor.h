// The local shop server's supervisor: starts it from the launch plan, restarts it after failures
// with a growing delay, leaves it down after a clean exit, and ends its whole tree on request.
#pragma once

#include "core/base/event_sink.h"
#include "core/identity/app_identity.h"
#include "core/platform/process.h"
#include "core/server/boot_milestones.h"
#include "core/server/launch_plan.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velm {

enum class SupervisorState {
    NotStarted,
    Starting, // the server asked for a restart (exit code 86); the new start is under way
    Running,
    Backoff, // the last start failed or the server ended abnormally; a retry is scheduled
    Stopped, // the server exited with code 0 and stays down for this run
};

// "not-started", "starting", "running", "backoff", "stopped".
std::string_view supervisor_state_name(SupervisorState state);

struct SupervisorStatus {
    SupervisorState state = SupervisorState::NotStarted;
    std::uint32_t attempt = 0; // consecutive failed attempts; meaningful in Backoff only
    std::uint64_t delay_ms = 0;

    bool operator==(const SupervisorStatus&) const = default;
};

// Emitted to every window with the state's name as a JSON string; never for "not-started".
inline constexpr std::string_view k_server_status_event = "shell://server-status";
// The exit code with which the server asks to be started again at once.
inline constexpr int k_restart_exit_code = 86;

// The status after a failed start or an abnormal exit, from the status in force before it:
// 1000, 2000, 4000, 8000, 16000 ms, then 30000 ms for ever; the count wraps at 2^32.
SupervisorStatus backoff_after(const SupervisorStatus& previous);

// Told of each server process's life, on the supervisor's threads: must return quickly and
// never call into the supervisor. `start` counts the processes started, from 1; a process's
// ended() comes after everything else said about it, except that a listening() its output
// reader was still passing on may arrive later, which the observer ignores by the count.
class ServerObserver {
public:
    virtual ~ServerObserver() = default;
    // The process reported its network listener up (boot milestone listen, state ok).
    virtual void listening(std::uint64_t start) = 0;
    virtual void ended(std::uint64_t start) = 0;
};

// What the supervisor's threads need of the host. Each thread carries its own copy.
struct SupervisorHost {
    const AppIdentity* identity = nullptr; // names the log's folder; null: no log
    std::shared_ptr<EventSink> events;     // null: nothing is emitted
    // Null: nobody is told.
    std::shared_ptr<ServerObserver> observer = {};
};

// The step and texts of the milestones that tell a hang on the checklist: the hung process's
// list ends with a "fail" of that step, the next start's list holds a "restarted" one.
inline constexpr std::string_view k_answer_step = "answer";
inline constexpr std::string_view k_restarted_state = "restarted";
inline constexpr std::string_view k_stopped_answering_text = "the server stopped answering";

// The liveness probe of a running server. Once a process has reported its listener up and
// answered once (healthy or recovery), `misses` answers missed in a row end its tree, and it is
// started again as after a crash; before that nothing counts, so a slow boot never does.
struct LivenessOptions {
    // One request to the health route: true when the server answered as itself (healthy or
    // recovery). Given up once the flag is set. Empty: no probe.
    std::function<bool(const std::atomic<bool>& give_up)> ask;
    // Between the end of one request and the next. Tests shorten it.
    std::chrono::milliseconds interval{5000};
    std::uint32_t misses = 3;
};

struct SupervisorOptions {
    // Waits out a back-off delay; empty: really sleeps. Tests hold the delay here to read it.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Empty: the process-wide launcher, taken at the first spawn.
    std::shared_ptr<ProcessLauncher> launcher;
    // How stop() ends a running tree; empty: ChildProcess::kill_tree.
    std::function<void(const ChildProcess&)> kill_tree;
    // The server's lines also go to the shell's own standard output and error.
    bool echo_output = true;
    LivenessOptions liveness = {};
};

// A cheap handle; copies share the inner state, the boot tracker and the stopping flag. Every
// member may be called from any thread. The inner lock is held only for copies and updates,
// never while a process is created, waited for or killed, nor while sleeping, logging or
// emitting; the tracker's lock is never taken together with it.
class Supervisor {
public:
    // The empty plan, "not-started".
    Supervisor();
    explicit Supervisor(SupervisorOptions options);

    // Replaces the plan while nothing was ever started; later plans are discarded.
    void set_plan(LaunchPlan plan);
    // The first call while "not-started" spawns on the calling thread and returns once the
    // server runs or the attempt failed; every other call, concurrent ones included, does
    // nothing.
    void start(const SupervisorHost& host);
    SupervisorStatus status() const;
    // The current attempt's boot milestones (see BootTracker).
    std::vector<BootMilestone> milestones() const;
    // No restart from now on; ends the running server's tree and returns once it is gone.
    // Changes no state and emits nothing, and nothing is emitted or scheduled after it: the
    // process it killed is not taken for a crash. A back-off sleep wakes at once.
    void stop();

    // The running server's process id, if one runs.
    std::optional<std::uint32_t> process_id() const;
    // Threads of this supervisor that have not finished yet (waiter, respawn, pipe readers,
    // liveness probe).
    std::size_t active_threads() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace velm
