// Children through the kill-on-close guard (velm-process-guard), or directly with posix_spawn
// when the guard cannot be had. Every descriptor is created close-on-exec.
#include "core/platform/process.h"

#include "core/platform/guard_protocol.h"
#include "core/platform/known_folders.h"
#include "core/platform/os_error.h"
#include "core/platform/proc_tree.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velm {

namespace fs = std::filesystem;
namespace gp = guard_protocol;
using Clock = std::chrono::steady_clock;

namespace {

// A session of its own, no blocked signals and every disposition at its default: nothing of the
// shell's terminal or signal set reaches the new process.
void start_in_new_session(posix_spawnattr_t& attr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

constexpr auto k_guard_ready_timeout_ms = 5000;
constexpr auto k_kill_deadline = std::chrono::seconds(10);
constexpr auto k_kill_poll = std::chrono::milliseconds(5);
constexpr int k_pipe_capacity = 1024 * 1024;

// Move-only descriptor owner for this file's plumbing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0)
            ::close(std::exchange(m_fd, -1));
    }

private:
    int m_fd = -1;
};

struct Pipes {
    Fd out_read, out_write, err_read, err_write;
};

Result<Pipes> make_pipes() {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return os_error(errno);
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int code = errno;
        ::close(out[0]);
        ::close(out[1]);
        return os_error(code);
    }
    // A roomier pipe lets a flooding server hand over its output in fewer, larger steps. Best
    // effort: the system may cap the size.
    ::fcntl(out[0], F_SETPIPE_SZ, k_pipe_capacity);
    ::fcntl(err[0], F_SETPIPE_SZ, k_pipe_capacity);
    return Pipes{Fd(out[0]), Fd(out[1]), Fd(err[0]), Fd(err[1])};
}

Result<std::pair<Fd, Fd>> make_socket_pair() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return os_error(errno);
    return std::pair{Fd(pair[0]), Fd(pair[1])};
}

ExitStatus exit_status_from_wait(int status) {
    if (WIFEXITED(status))
        return {WEXITSTATUS(status), 0};
    return {std::nullopt, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

// Every child's environment carries a mark of its own, which its descendants inherit. It finds
// what left the child's session and lost its parent while no guard held the tree (a guard
// killed from outside, or none to be had), which nothing else can tell apart from strangers.
constexpr std::string_view k_tree_mark_name = "VELM_PROCESS_TREE";

std::string new_tree_mark() {
    static std::atomic<unsigned> counter{0};
    unsigned long long nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce))
        nonce = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
    char text[96];
    std::snprintf(text, sizeof text, "%.*s=%d-%u-%016llx",
                  static_cast<int>(k_tree_mark_name.size()), k_tree_mark_name.data(),
                  static_cast<int>(::getpid()), counter++, nonce);
    return text;
}

// What the child sees: the shell's environment now, the request's names replaced, and the mark
// of its tree ("NAME=value").
std::vector<std::string> child_environment(const SpawnRequest& request, const std::string& mark) {
    std::vector<std::string> env;
    for (char** entry = environ; entry && *entry; ++entry)
        env.emplace_back(*entry);
    for (const auto& [name, value] : request.env) {
        std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value.string());
    }
    std::string mark_prefix = std::string(k_tree_mark_name) + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(mark_prefix); });
    env.push_back(mark);
    return env;
}

// A relative program is found from the shell's working directory, not the child's.
std::string program_path(const fs::path& program) {
    if (program.is_absolute())
        return program.string();
    std::error_code ignored;
    fs::path absolute = fs::absolute(program, ignored);
    return absolute.empty() ? program.string() : absolute.string();
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

Result<gp::Reply> receive_reply(int channel, int timeout_ms = -1) {
    if (timeout_ms >= 0) {
        pollfd entry{channel, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0)
            return os_error(ready == 0 ? ETIMEDOUT : errno);
    }
    gp::Reply reply{};
    ssize_t n;
    do {
        n = ::recv(channel, &reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return os_error(errno);
    if (n != static_cast<ssize_t>(sizeof reply))
        return os_error(ECONNRESET);
    return reply;
}

// SIGKILL until nothing of the chosen set is left alive. A killed process forks no more, so
// every pass can only find fewer.
template <typename Select> void kill_until_gone(Select select) {
    auto deadline = Clock::now() + k_kill_deadline;
    for (;;) {
        bool any = false;
        for (const auto& entry : select(proc::scan())) {
            if (entry.state == 'Z' || entry.state == 'X')
                continue;
            any = true;
            ::kill(entry.pid, SIGKILL);
        }
        if (!any || Clock::now() > deadline)
            return;
        std::this_thread::sleep_for(k_kill_poll);
    }
}

// Without a guard the tree is what can still be told apart: the child itself while its id is
// reserved, everything in its session or process group (an id that names a live session or
// group is never reused), whatever carries the tree's mark, and their descendants.
// Only what left the session, lost its parent and dropped its environment is out of reach.
void kill_without_guard(int pid, bool pid_reserved, const std::string& mark) {
    kill_until_gone([&](const std::vector<proc::ProcessEntry>& table) {
        std::vector<int> roots;
        if (pid_reserved)
            roots.push_back(pid);
        for (const auto& entry : table) {
            if (entry.session == pid || entry.group == pid)
                roots.push_back(entry.pid);
            else if (!mark.empty() && entry.pid != ::getpid() &&
                     proc::environment_holds(entry.pid, mark))
                roots.push_back(entry.pid);
        }
        return proc::with_descendants(table, roots);
    });
}

} // namespace

// The shell's end of the guard's main socket. Closing it (or the shell ending) makes the guard
// end every tree it holds and exit.
struct GuardConnection {
    Fd control;
    pid_t pid = -1; // -1 once reaped
    std::atomic<bool> alive{true};

    ~GuardConnection() {
        control.reset();
        if (pid > 0) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Reaps a guard that has ended, so it stays no zombie; the caller holds the only handle
    // that reaps, so the id cannot have been handed to another process yet.
    bool ended() {
        if (pid <= 0)
            return true;
        int result;
        do {
            result = ::waitpid(pid, nullptr, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == 0)
            return false;
        pid = -1;
        alive = false;
        return true;
    }

    bool send(const void* data, std::size_t size, const std::vector<int>& fds) {
        iovec io{const_cast<void*>(data), size};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control_buffer[CMSG_SPACE(3 * sizeof(int))] = {};
        if (!fds.empty()) {
            message.msg_control = control_buffer;
            message.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        ssize_t n;
        do {
            n = ::sendmsg(control.get(), &message, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EMSGSIZE && errno != ENOBUFS)
            alive = false;
        return n == static_cast<ssize_t>(size);
    }
};

namespace {

std::shared_ptr<GuardConnection> start_guard(const fs::path& helper) {
    auto pair = make_socket_pair();
    if (!pair)
        return nullptr;
    Fd ours = std::move(pair.value().first);
    Fd theirs = std::move(pair.value().second);
    // dup2 onto the same number would keep close-on-exec set.
    if (theirs.get() <= gp::k_control_fd)
        theirs = Fd(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
    if (theirs.get() < 0)
        return nullptr;
    int buffer = static_cast<int>(gp::k_max_request);
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), gp::k_control_fd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Descriptors the shell inherited without close-on-exec stay with the shell.
    posix_spawn_file_actions_addclosefrom_np(&actions, gp::k_control_fd + 1);
    // A session of its own: Ctrl+C in the shell's terminal must not take the guard first.
    start_in_new_session(attr);
    std::string path = helper.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    int failed = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    theirs.reset();
    if (failed != 0)
        return nullptr;

    auto guard = std::make_shared<GuardConnection>();
    guard->control = std::move(ours);
    guard->pid = pid;
    auto ready = receive_reply(guard->control.get(), k_guard_ready_timeout_ms);
    if (!ready || ready.value().type != gp::ReplyType::Ready) {
        ::kill(pid, SIGKILL);
        return nullptr; // the destructor reaps it
    }
    return guard;
}

} // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    TreeGuard guard = TreeGuard::Unavailable;
    std::string mark; // in the child's environment: "NAME=value"
    // Guarded: the guard and this child's reply channel, which carries its exit status.
    std::shared_ptr<GuardConnection> connection;
    Fd channel;
    // Direct: the exit was seen without reaping, so the id stays reserved until destruction.
    mutable std::atomic<bool> waited{false};

    ~Impl() {
        if (!connection && pid > 0) {
            // Reaps a child that ended; one still running is left to whoever reaps orphans.
            while (::waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
            }
        }
    }
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

std::uint32_t ChildProcess::pid() const {
    return m_impl ? static_cast<std::uint32_t>(m_impl->pid) : 0;
}

TreeGuard ChildProcess::guard() const {
    return m_impl ? m_impl->guard : TreeGuard::Unavailable;
}

Result<ExitStatus> ChildProcess::wait() const {
    if (!m_impl)
        return os_error(ECHILD);
    if (m_impl->connection) {
        auto reply = receive_reply(m_impl->channel.get());
        if (!reply)
            return Error{reply.error()};
        if (reply.value().type != gp::ReplyType::Exited)
            return os_error(EPROTO);
        return exit_status_from_wait(reply.value().value);
    }
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(m_impl->pid), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0)
        return os_error(errno);
    m_impl->waited = true;
    if (info.si_code == CLD_EXITED)
        return ExitStatus{info.si_status, 0};
    return ExitStatus{std::nullopt, info.si_status};
}

void ChildProcess::kill_tree() const {
    if (!m_impl || m_impl->pid <= 0)
        return;
    const auto& connection = m_impl->connection;
    if (connection && connection->alive) {
        auto pair = make_socket_pair();
        if (!pair) {
            // Out of descriptors: the guard still ends the tree when the shell ends.
            kill_without_guard(m_impl->pid, false, m_impl->mark);
            return;
        }
        gp::RequestHeader header{gp::RequestType::Kill, 0, 0, 0, m_impl->pid};
        if (connection->send(&header, sizeof header, {pair.value().second.get()})) {
            pair.value().second.reset();
            auto reply = receive_reply(pair.value().first.get());
            if (reply && reply.value().type == gp::ReplyType::Killed)
                return;
        }
        connection->alive = false;
    }
    // The guard is gone (its own child died with it) or was never there.
    kill_without_guard(m_impl->pid, !connection, m_impl->mark);
}

struct ProcessLauncher::Impl {
    fs::path helper;
    mutable std::mutex guard_mutex;
    std::shared_ptr<GuardConnection> guard; // guarded by guard_mutex; null: none runs

    // The running guard, after replacing one that has ended; null when none can be started.
    std::shared_ptr<GuardConnection> live_guard(bool& replaced);
    Result<SpawnedProcess> spawn_direct(const SpawnRequest& request, TreeGuard guard_state);
    // Nothing when the guard could not be reached; the caller then spawns directly.
    std::optional<Result<SpawnedProcess>> spawn_guarded(const std::shared_ptr<GuardConnection>& g,
                                                        const SpawnRequest& request);
};

std::shared_ptr<GuardConnection> ProcessLauncher::Impl::live_guard(bool& replaced) {
    std::lock_guard lock(guard_mutex);
    replaced = false;
    if (guard && guard->alive && !guard->ended())
        return guard;
    if (guard) {
        // A guard that lost its socket but still runs ends its trees and exits once the last
        // handle on it closes.
        replaced = true;
        guard.reset();
    }
    guard = start_guard(helper);
    if (!guard)
        replaced = false;
    return guard;
}

ProcessLauncher::ProcessLauncher(fs::path guard_helper) : m_impl(std::make_shared<Impl>()) {
    m_impl->helper = std::move(guard_helper);
}

ProcessLauncher::~ProcessLauncher() = default;

std::shared_ptr<ProcessLauncher> ProcessLauncher::shared() {
    // Never destroyed: the guard's socket must stay open until the kernel closes it at exit.
    static auto* launcher = new std::shared_ptr<ProcessLauncher>(
        std::make_shared<ProcessLauncher>(default_guard_helper()));
    return *launcher;
}

std::optional<std::uint32_t> ProcessLauncher::guard_pid() const {
    std::lock_guard lock(m_impl->guard_mutex);
    if (!m_impl->guard || m_impl->guard->pid <= 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(m_impl->guard->pid);
}

Result<SpawnedProcess> ProcessLauncher::spawn(const SpawnRequest& request) {
    bool replaced = false;
    // A guard that dies between the check and the request gets one successor.
    for (int round = 0; round < 2; ++round) {
        bool replaced_now = false;
        auto guard = m_impl->live_guard(replaced_now);
        replaced = replaced || replaced_now;
        if (!guard)
            return m_impl->spawn_direct(request, TreeGuard::Unavailable);
        if (auto result = m_impl->spawn_guarded(guard, request)) {
            if (*result)
                result->value().guard_replaced = replaced;
            return std::move(*result);
        }
    }
    return m_impl->spawn_direct(request, TreeGuard::AssignFailed);
}

std::optional<Result<SpawnedProcess>>
ProcessLauncher::Impl::spawn_guarded(const std::shared_ptr<GuardConnection>& guard,
                                     const SpawnRequest& request) {
    auto pipes = make_pipes();
    if (!pipes)
        return Result<SpawnedProcess>(Error{pipes.error()});
    auto pair = make_socket_pair();
    if (!pair)
        return Result<SpawnedProcess>(Error{pair.error()});
    Fd channel = std::move(pair.value().first);
    Fd channel_theirs = std::move(pair.value().second);

    std::vector<std::string> argv{request.program.string()};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    std::string mark = new_tree_mark();
    std::vector<std::string> env = child_environment(request, mark);
    gp::RequestHeader header{gp::RequestType::Spawn, request.cwd ? 1u : 0u,
                             static_cast<std::uint32_t>(argv.size()),
                             static_cast<std::uint32_t>(env.size()), 0};
    std::string message(reinterpret_cast<const char*>(&header), sizeof header);
    auto add = [&](const std::string& s) {
        message += s;
        message += '\0';
    };
    add(program_path(request.program));
    if (request.cwd)
        add(request.cwd->string());
    for (const auto& a : argv)
        add(a);
    for (const auto& e : env)
        add(e);

    Pipes& p = pipes.value();
    if (!guard->send(message.data(), message.size(),
                     {channel_theirs.get(), p.out_write.get(), p.err_write.get()}))
        return std::nullopt;
    // The guard holds its own copies now; ours must go so the readers see the end of input.
    channel_theirs.reset();
    p.out_write.reset();
    p.err_write.reset();

    auto reply = receive_reply(channel.get());
    if (!reply) {
        guard->alive = false;
        return std::nullopt;
    }
    if (reply.value().type == gp::ReplyType::SpawnFailed)
        return Result<SpawnedProcess>(os_error(reply.value().value));
    if (reply.value().type != gp::ReplyType::Spawned)
        return Result<SpawnedProcess>(os_error(EPROTO));

    auto impl = std::make_unique<ChildProcess::Impl>();
    impl->pid = reply.value().value;
    impl->guard = TreeGuard::Held;
    impl->mark = std::move(mark);
    impl->connection = guard;
    impl->channel = std::move(channel);
    return Result<SpawnedProcess>(SpawnedProcess{ChildProcess(std::move(impl)),
                                                 PipeReadEnd(p.out_read.release()),
                                                 PipeReadEnd(p.err_read.release())});
}

Result<SpawnedProcess> ProcessLauncher::Impl::spawn_direct(const SpawnRequest& request,
                                                           TreeGuard guard_state) {
    auto pipes = make_pipes();
    if (!pipes)
        return Error{pipes.error()};
    Pipes& p = pipes.value();

    std::vector<std::string> argv{request.program.string()};
    argv.insert(argv.end(), request.args.begin(), request.args.end());
    std::string mark = new_tree_mark();
    std::vector<std::string> env = child_environment(request, mark);
    auto argv_pointers = pointers(argv);
    auto env_pointers = pointers(env);
    std::string program = program_path(request.program);
    std::string cwd = request.cwd ? request.cwd->string() : std::string();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p.out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, p.err_write.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (request.cwd)
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    start_in_new_session(attr);
    pid_t pid = -1;
    int failed = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv_pointers.data(),
                               env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (failed != 0)
        return os_error(failed);

    auto impl = std::make_unique<ChildProcess::Impl>();
    impl->pid = pid;
    impl->guard = guard_state;
    impl->mark = std::move(mark);
    return SpawnedProcess{ChildProcess(std::move(impl)), PipeReadEnd(p.out_read.release()),
                          PipeReadEnd(p.err_read.release())};
}

fs::path default_guard_helper() {
    if (auto exe = executable_path()) {
        fs::path beside = exe.value().parent_path() / std::string(k_guard_helper_name);
        if (::access(beside.c_str(), X_OK) == 0)
            return beside;
    }
#ifdef VELM_PROCESS_GUARD_BUILD_PATH
    return fs::path(VELM_PROCESS_GUARD_BUILD_PATH);
#else
    return {};
#endif
}

} // namespace velm
