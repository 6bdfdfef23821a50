// posix_spawn with a new session and the channel at a fixed descriptor; a pidfd to see the end.
#include "core/platform/start_watch.h"

#include "core/base/worker_thread.h"
#include "core/platform/os_error.h"
#include "core/platform/start_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velm {

namespace {

// Where the started shell finds its end of the channel.
constexpr int k_channel_fd = 3;

bool names(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::vector<std::string> environment_with(const EnvAdditions& env) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        bool dropped =
            names(text, k_start_report_variable) || names(text, k_failed_update_variable);
        for (const auto& added : env)
            dropped = dropped || names(text, added.first);
        if (!dropped)
            out.emplace_back(text);
    }
    for (const auto& [name, value] : env)
        out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// `channel`, unless -1, becomes the child's k_channel_fd.
Result<pid_t> spawn_session(const std::filesystem::path& program,
                            const std::vector<std::string>& args, const EnvAdditions& env,
                            int channel) {
    std::vector<std::string> argv_texts = {program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<std::string> env_texts = environment_with(env);
    std::vector<char*> envp = pointers(env_texts);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    // The copy dup2 makes stays open across the exec; the original closes.
    if (channel >= 0)
        posix_spawn_file_actions_adddup2(&actions, channel, k_channel_fd);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // glibc reports the exec's own failure here.
    int error =
        posix_spawn(&pid, argv_texts[0].c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        return os_error(error);
    return pid;
}

bool poll_one(int fd, int timeout_ms) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    int ready;
    while ((ready = poll(&entry, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

std::string status_text(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

} // namespace

Result<std::uint32_t> spawn_detached_with(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const EnvAdditions& env) {
    auto spawned = spawn_session(program, args, env, -1);
    if (!spawned)
        return Error{spawned.error()};
    pid_t pid = spawned.value();
    // Nobody waits for it: a reaper thread keeps it from lingering as a zombie while we run.
    // Without a thread it lingers until the installer ends; it runs all the same.
    (void)start_worker_thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
    return static_cast<std::uint32_t>(pid);
}

Result<void> replace_process_with(const std::filesystem::path& program,
                                  const std::vector<std::string>& args, const EnvAdditions& env) {
    std::vector<std::string> argv_texts = {program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argv_texts);
    std::vector<std::string> env_texts = environment_with(env);
    std::vector<char*> envp = pointers(env_texts);
    ::execve(argv_texts[0].c_str(), argv.data(), envp.data());
    return os_error(errno);
}

Result<WatchedStart> WatchedStart::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return os_error(errno);
    WatchedStart watched;
    watched.m_channel = ends[0];
    // Above the child's number, so that the dup2 in the child really copies.
    int theirs = fcntl(ends[1], F_DUPFD_CLOEXEC, k_channel_fd + 1);
    int saved = errno;
    close(ends[1]);
    if (theirs < 0)
        return os_error(saved);
    EnvAdditions env = {{std::string(k_start_report_variable), std::to_string(k_channel_fd)}};
    auto spawned = spawn_session(program, args, env, theirs);
    close(theirs); // from here only the child holds that end
    if (!spawned)
        return Error{spawned.error()};
    watched.m_pid = spawned.value();
    // Our child, not reaped yet: the number cannot have passed to another process.
    watched.m_pidfd = static_cast<int>(syscall(SYS_pidfd_open, watched.m_pid, 0));
    if (watched.m_pidfd < 0) {
        saved = errno;
        (void)watched.end();
        return os_error(saved);
    }
    return watched;
}

WatchedStart::WatchedStart(WatchedStart&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_channel(std::exchange(other.m_channel, -1)) {}

WatchedStart& WatchedStart::operator=(WatchedStart&& other) noexcept {
    if (this != &other) {
        release();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::exchange(other.m_pidfd, -1);
        m_channel = std::exchange(other.m_channel, -1);
    }
    return *this;
}

WatchedStart::~WatchedStart() {
    release();
}

void WatchedStart::release() {
    if (m_pid > 0)
        waitpid(m_pid, nullptr, WNOHANG); // reaped if it ended; init adopts it otherwise
    if (m_pidfd >= 0)
        close(m_pidfd);
    if (m_channel >= 0)
        close(m_channel);
    m_pid = m_pidfd = m_channel = -1;
}

StartOutcome WatchedStart::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string heard;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return StartOutcome::TimedOut;
        // A closed channel (-1) is passed over by poll itself.
        pollfd entries[2] = {{.fd = m_pidfd, .events = POLLIN, .revents = 0},
                             {.fd = m_channel, .events = POLLIN, .revents = 0}};
        int ready = poll(entries, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR)
            return StartOutcome::TimedOut;
        if (ready <= 0)
            continue;
        if (entries[1].revents) {
            char buffer[16];
            ssize_t got = recv(m_channel, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0)
                heard.append(buffer, static_cast<std::size_t>(got));
            if (heard == k_start_report_word)
                return StartOutcome::Ready;
            // Closed without the word, or something else said: the word can no longer come,
            // and only the end of the process is left to wait for.
            bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
            if (closed || !k_start_report_word.starts_with(heard)) {
                close(m_channel);
                m_channel = -1;
            }
        }
        if (entries[0].revents)
            return StartOutcome::Ended;
    }
}

std::optional<WatchedStart::End> WatchedStart::wait_for_end(std::chrono::milliseconds timeout) {
    if (m_pid <= 0)
        return End{.normal = false, .how = "ended"};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        if (poll_one(m_pidfd, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))))
            break;
    }
    // Not reaped yet, so the number still names its session: what it started goes with it
    // when it failed.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == m_pid && !(info.si_code == CLD_EXITED && info.si_status == 0))
        kill(-m_pid, SIGKILL);
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid)
        return std::nullopt;
    m_pid = -1;
    return End{.normal = WIFEXITED(status) && WEXITSTATUS(status) == 0, .how = status_text(status)};
}

std::string WatchedStart::end() {
    if (m_pid <= 0)
        return "ended";
    // Not reaped yet, so the number still names our child and its session.
    kill(-m_pid, SIGKILL);
    kill(m_pid, SIGKILL);
    int status = 0;
    if (m_pidfd >= 0)
        poll_one(m_pidfd, 5000);
    std::string how = waitpid(m_pid, &status, WNOHANG) == m_pid ? status_text(status) : "running";
    m_pid = -1;
    return how;
}

} // namespace velm
