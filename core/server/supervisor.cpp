// Spawn, waiter, back-off and respawn threads, and stop.
#include "core/server/supervisor.h"

#include "core/base/worker_thread.h"
#include "core/platform/standard_streams.h"
#include "core/server/output_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace velm {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> k_state_names = {"not-started", "starting", "running",
                                                           "backoff", "stopped"};
constexpr std::string_view k_no_plan = "no server launch plan";
constexpr std::string_view k_no_data_dir = "data directory could not be resolved";

} // namespace

std::string_view supervisor_state_name(SupervisorState state) {
    return k_state_names.at(static_cast<std::size_t>(state));
}

SupervisorStatus backoff_after(const SupervisorStatus& previous) {
    std::uint32_t attempt = previous.state == SupervisorState::Backoff ? previous.attempt + 1 : 1;
    std::uint32_t exponent = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 31);
    std::uint64_t delay = std::min<std::uint64_t>(1000ull << exponent, 30000);
    return {SupervisorState::Backoff, attempt, delay};
}

struct Supervisor::Shared {
    explicit Shared(SupervisorOptions o) : options(std::move(o)) {}

    const SupervisorOptions options;

    // Inner state, guarded by inner_mutex.
    mutable std::mutex inner_mutex;
    // The child between its spawn and its waiter, which takes it out while it waits.
    std::shared_ptr<ChildProcess> child_slot;
    // Stands for the process id: set while the child runs, cleared by the waiter. stop() holds
    // its own reference while it kills, which keeps the id reserved until the kill is done.
    std::shared_ptr<ChildProcess> running;
    LaunchPlan plan;
    SupervisorStatus status;
    // The first start's claim, made under the same hold as the "not-started" test; not a state.
    bool start_claimed = false;

    BootTracker tracker; // its own lock
    // Set once by stop(), under inner_mutex so that a decision taken under that lock sees it.
    std::atomic<bool> stopping{false};
    // Wakes the back-off sleeps and the liveness probes at the stop, and a probe when its
    // process ended. Waited on with inner_mutex.
    std::condition_variable wake;
    // The last process was ended for not answering; the next start's list says so.
    bool restarting_unanswered = false;
    // Held across each emission, never with inner_mutex: stop() takes it once after setting
    // `stopping`, so no state is emitted after stop() returned.
    std::mutex emit_mutex;
    // Server processes started so far; numbers each one for the observer.
    std::atomic<std::uint64_t> starts{0};
    std::shared_ptr<std::atomic<std::size_t>> threads =
        std::make_shared<std::atomic<std::size_t>>(0);
};

namespace {

using Shared = Supervisor::Shared;

// One server process as its liveness probe sees it.
struct ProcessWatch {
    std::atomic<bool> listening{false}; // it reported its listener up
    // Under inner_mutex: its waiter saw it end; the probe ended it for not answering.
    bool ended = false;
    bool unanswered = false;
};

enum class Respawn {
    None,
    Now,
    Later,
};

void spawn(const std::shared_ptr<Shared>& shared, const SupervisorHost& host);

// Detached, as every thread of the shell; the count lets tests wait for quiet. What the work
// holds is released before the count drops.
template <typename Work> void start_thread(const std::shared_ptr<Shared>& shared, Work&& work) {
    auto count = shared->threads;
    count->fetch_add(1);
    auto started = start_worker_thread([count, work = std::forward<Work>(work)]() mutable {
        // Also when the work throws.
        struct Done {
            std::shared_ptr<std::atomic<std::size_t>> count;
            ~Done() { count->fetch_sub(1); }
        } done{count};
        auto job = std::move(work);
        job();
    });
    // No thread to be had: that piece of work is lost, as with any other resource failure.
    if (!started)
        count->fetch_sub(1);
}

// Nothing once stopping: the stop's kill is not a crash, and a stopped shell reports nothing.
void emit_state(Shared& shared, const SupervisorHost& host, SupervisorState state) {
    if (!host.events)
        return;
    std::lock_guard lock(shared.emit_mutex);
    if (shared.stopping)
        return;
    std::string payload = "\"";
    payload += supervisor_state_name(state);
    payload += '"';
    host.events->emit(k_server_status_event, payload);
}

// Returns early at the stop.
void sleep_for(Shared& shared, std::uint64_t delay_ms) {
    auto delay = std::chrono::milliseconds(delay_ms);
    if (shared.options.sleep)
        return shared.options.sleep(delay);
    std::unique_lock lock(shared.inner_mutex);
    shared.wake.wait_for(lock, delay, [&] { return shared.stopping.load(); });
}

void schedule_respawn(const std::shared_ptr<Shared>& shared, const SupervisorHost& host,
                      std::uint64_t delay_ms) {
    start_thread(shared, [shared, host, delay_ms] {
        sleep_for(*shared, delay_ms);
        spawn(shared, host);
    });
}

Result<fs::path> log_path_for(const SupervisorHost& host) {
    if (!host.identity)
        return Error{"unknown path"};
    return output_log_path(*host.identity);
}

void fail_attempt(const std::shared_ptr<Shared>& shared, const SupervisorHost& host,
                  const LaunchPlan& plan, const std::string& message,
                  const std::shared_ptr<MilestoneList>& milestones) {
    if (auto path = log_path_for(host)) {
        OutputLogWriter writer(path.value());
        writer.write_line(failed_spawn_marker(log_timestamp_now(), plan.program, message));
    }
    milestones->record(spawn_failed_milestone(message));
    SupervisorStatus next;
    {
        std::lock_guard lock(shared->inner_mutex);
        if (shared->stopping)
            return;
        next = backoff_after(shared->status);
        shared->status = next;
    }
    emit_state(*shared, host, SupervisorState::Backoff);
    schedule_respawn(shared, host, next.delay_ms);
}

std::function<void(std::string_view)> echo_to(const Shared& shared, StandardStream stream) {
    if (!shared.options.echo_output)
        return {};
    return [stream](std::string_view text) { write_standard_stream(stream, text); };
}

void wait_for_exit(const std::shared_ptr<Shared>& shared, const SupervisorHost& host,
                   std::uint64_t start, const std::shared_ptr<ProcessWatch>& watch) {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(shared->inner_mutex);
        child = std::move(shared->child_slot);
    }
    Result<ExitStatus> exit = child ? child->wait() : Result<ExitStatus>(Error{"no child"});
    if (host.observer)
        host.observer->ended(start);

    SupervisorStatus next;
    Respawn respawn;
    {
        std::lock_guard lock(shared->inner_mutex);
        shared->running.reset();
        watch->ended = true;
        shared->wake.notify_all();
        // Killed by the stop, or ended while it ran: no state of its own, nothing scheduled.
        if (shared->stopping)
            return;
        shared->restarting_unanswered = watch->unanswered;
        std::optional<int> code = exit ? exit.value().code : std::nullopt;
        if (code == 0) {
            shared->status.state = SupervisorState::Stopped;
            respawn = Respawn::None;
        } else if (code == k_restart_exit_code) {
            shared->status.state = SupervisorState::Starting;
            respawn = Respawn::Now;
        } else {
            shared->status = backoff_after(shared->status);
            respawn = Respawn::Later;
        }
        next = shared->status;
    }
    // What the server left behind (a grandchild that outlived it) would compete with the next
    // start for its port and database, so it ends before that start.
    if (child && respawn != Respawn::None)
        child->kill_tree();
    emit_state(*shared, host, next.state);
    if (respawn == Respawn::Now)
        spawn(shared, host);
    else if (respawn == Respawn::Later)
        schedule_respawn(shared, host, next.delay_ms);
}

// Waits `interval` or until the process ended or the stop; false then.
bool wait_while_running(Shared& shared, const ProcessWatch& watch,
                        std::chrono::milliseconds interval) {
    std::unique_lock lock(shared.inner_mutex);
    return !shared.wake.wait_for(lock, interval,
                                 [&] { return shared.stopping.load() || watch.ended; });
}

// The liveness probe of one process, on a thread of its own until that process ends.
void watch_liveness(const std::shared_ptr<Shared>& shared, const SupervisorHost& host,
                    const std::shared_ptr<ProcessWatch>& watch,
                    const std::shared_ptr<ChildProcess>& child,
                    const std::shared_ptr<MilestoneList>& milestones) {
    const LivenessOptions& options = shared->options.liveness;
    bool answered_once = false;
    std::uint32_t missed = 0;
    while (wait_while_running(*shared, *watch, options.interval)) {
        if (!watch->listening)
            continue;
        if (options.ask(shared->stopping)) {
            answered_once = true;
            missed = 0;
            continue;
        }
        if (!answered_once || ++missed < std::max<std::uint32_t>(options.misses, 1))
            continue;
        {
            std::lock_guard lock(shared->inner_mutex);
            if (shared->stopping || watch->ended)
                return;
            watch->unanswered = true;
        }
        if (auto path = log_path_for(host)) {
            OutputLogWriter writer(path.value());
            writer.write_line(unanswered_marker(log_timestamp_now(), missed));
        }
        milestones->record(BootMilestone{std::string(k_answer_step), "fail",
                                         std::string(k_stopped_answering_text), std::nullopt});
        // Its waiter sees a killed process and restarts it as after a crash.
        child->kill_tree();
        return;
    }
}

void spawn(const std::shared_ptr<Shared>& shared, const SupervisorHost& host) {
    if (shared->stopping)
        return;
    LaunchPlan plan;
    {
        std::lock_guard lock(shared->inner_mutex);
        plan = shared->plan;
    }
    auto milestones = shared->tracker.begin_attempt();

    if (plan.empty())
        return fail_attempt(shared, host, plan, std::string(k_no_plan), milestones);
    if (plan.cwd && plan.cwd->empty())
        return fail_attempt(shared, host, plan, std::string(k_no_data_dir), milestones);
    auto launcher = shared->options.launcher ? shared->options.launcher : ProcessLauncher::shared();
    auto spawned = launcher->spawn(SpawnRequest{plan.program, plan.args, plan.env, plan.cwd});
    if (!spawned)
        return fail_attempt(shared, host, plan, spawned.error(), milestones);

    milestones->record(spawn_succeeded_milestone());
    bool after_hang = false;
    {
        std::lock_guard lock(shared->inner_mutex);
        after_hang = std::exchange(shared->restarting_unanswered, false);
    }
    if (after_hang)
        milestones->record(BootMilestone{std::string(k_answer_step), std::string(k_restarted_state),
                                         std::nullopt, std::string(k_stopped_answering_text)});
    std::uint64_t start = ++shared->starts;
    auto watch = std::make_shared<ProcessWatch>();
    std::optional<std::string_view> guard_line;
    if (spawned.value().child.guard() == TreeGuard::AssignFailed)
        guard_line = k_job_object_assign_failed_line;
    else if (spawned.value().child.guard() == TreeGuard::Unavailable)
        guard_line = k_job_object_unavailable_line;
    else if (spawned.value().guard_replaced)
        guard_line = k_guard_replaced_line;

    auto log_path = log_path_for(host);
    std::shared_ptr<SharedOutputLog> log;
    if (log_path) {
        log = std::make_shared<SharedOutputLog>(log_path.value());
        log->writer.write_line(spawn_marker(log_timestamp_now(), plan.program));
    }
    PipeReaderOptions out_options{echo_to(*shared, StandardStream::Output), log, milestones, {}};
    out_options.on_milestone = [observer = host.observer, watch, start](const BootMilestone& m) {
        if (m.step != "listen" || m.state != "ok")
            return;
        watch->listening = true;
        if (observer)
            observer->listening(start);
    };
    PipeReaderOptions err_options{echo_to(*shared, StandardStream::Error), log, nullptr, {}};
    start_thread(shared, [pipe = std::move(spawned.value().output), out_options]() mutable {
        run_pipe_reader(std::move(pipe), out_options);
    });
    start_thread(shared, [pipe = std::move(spawned.value().error), err_options]() mutable {
        run_pipe_reader(std::move(pipe), err_options);
    });
    if (guard_line && log_path) {
        OutputLogWriter writer(log_path.value());
        writer.write_line(*guard_line);
    }

    auto child = std::make_shared<ChildProcess>(std::move(spawned.value().child));
    std::shared_ptr<ChildProcess> left_over;
    bool stopped = false;
    {
        std::lock_guard lock(shared->inner_mutex);
        left_over = std::exchange(shared->child_slot, child);
        shared->running = child;
        // A stop that came after the test above found no process to end: this one ends it.
        stopped = shared->stopping;
        if (!stopped)
            shared->status.state = SupervisorState::Running;
    }
    left_over.reset();
    if (stopped)
        child->kill_tree();
    else
        emit_state(*shared, host, SupervisorState::Running);
    start_thread(shared,
                 [shared, host, start, watch] { wait_for_exit(shared, host, start, watch); });
    if (shared->options.liveness.ask && !stopped)
        start_thread(shared, [shared, host, watch, child, milestones] {
            watch_liveness(shared, host, watch, child, milestones);
        });
}

} // namespace

Supervisor::Supervisor() : Supervisor(SupervisorOptions{}) {}

Supervisor::Supervisor(SupervisorOptions options)
    : m_shared(std::make_shared<Shared>(std::move(options))) {}

void Supervisor::set_plan(LaunchPlan plan) {
    std::lock_guard lock(m_shared->inner_mutex);
    if (m_shared->status.state == SupervisorState::NotStarted && !m_shared->start_claimed)
        m_shared->plan = std::move(plan);
}

void Supervisor::start(const SupervisorHost& host) {
    {
        std::lock_guard lock(m_shared->inner_mutex);
        if (m_shared->status.state != SupervisorState::NotStarted || m_shared->start_claimed)
            return;
        m_shared->start_claimed = true;
    }
    spawn(m_shared, host);
}

SupervisorStatus Supervisor::status() const {
    std::lock_guard lock(m_shared->inner_mutex);
    return m_shared->status;
}

std::vector<BootMilestone> Supervisor::milestones() const {
    return m_shared->tracker.milestones();
}

void Supervisor::stop() {
    std::shared_ptr<ChildProcess> target;
    {
        std::lock_guard lock(m_shared->inner_mutex);
        m_shared->stopping = true;
        target = m_shared->running;
    }
    m_shared->wake.notify_all();
    // An emission under way when the flag was set ends before stop() returns; none follows.
    { std::lock_guard wait_for_emission(m_shared->emit_mutex); }
    if (!target)
        return;
    if (m_shared->options.kill_tree)
        m_shared->options.kill_tree(*target);
    else
        target->kill_tree();
}

std::optional<std::uint32_t> Supervisor::process_id() const {
    std::lock_guard lock(m_shared->inner_mutex);
    if (!m_shared->running)
        return std::nullopt;
    return m_shared->running->pid();
}

std::size_t Supervisor::active_threads() const {
    return m_shared->threads->load();
}

} // namespace velm
