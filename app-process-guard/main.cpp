// velm-process-guard: the shell's kill-on-close guard on Linux. A child subreaper that starts
// the servers on the shell's behalf, so that every process of their trees stays its descendant
// (orphans are re-parented to it, sessions or not), and that kills all of them when the shell's
// end of the socket closes, which the kernel does however the shell ends.
#include "core/platform/guard_protocol.h"
#include "core/platform/proc_tree.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace velm::guard_protocol;
using Clock = std::chrono::steady_clock;

// A tree that will not die (a process stuck in the kernel) must not hang the guard for good.
constexpr auto k_kill_deadline = std::chrono::seconds(10);
constexpr int k_kill_poll_ms = 5;

struct Server {
    pid_t pid;
    int channel;
};

void send_reply(int channel, ReplyType type, std::int32_t value) {
    Reply reply{type, value};
    while (::send(channel, &reply, sizeof reply, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

void close_all(const std::vector<int>& fds) {
    for (int fd : fds)
        ::close(fd);
}

// Runs in the forked child: nothing here may return.
[[noreturn]] void exec_child(pid_t guard, int error_pipe, int out, int err, const char* cwd,
                             const char* program, char* const* argv, char* const* envp) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Whatever the shell itself inherited without close-on-exec ends here too.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::setsid();
    // Should the guard itself be killed, the server at least goes with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int code = 0;
    if (::getppid() != guard) {
        code = ESRCH;
    } else {
        int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            code = errno;
        else if (cwd && ::chdir(cwd) != 0)
            code = errno;
        else {
            ::execve(program, argv, envp);
            code = errno;
        }
    }
    while (::write(error_pipe, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

class Guard {
public:
    int run();

private:
    void handle_request();
    void spawn(const RequestHeader& header, const char* payload, std::size_t size,
               const std::vector<int>& fds);
    void kill_request(pid_t pid, int channel);
    void handle_signals();
    void reap();
    enum class Scope { OneTree, Everything };
    void end_trees(Scope scope, pid_t root);
    bool is_server(pid_t pid) const;
    bool has_adopted_children() const;

    pid_t m_self = ::getpid();
    int m_control = k_control_fd;
    int m_signals = -1;
    bool m_shutdown = false;
    std::vector<Server> m_servers;
    std::vector<char> m_buffer = std::vector<char>(k_max_request);
};

bool Guard::is_server(pid_t pid) const {
    return std::any_of(m_servers.begin(), m_servers.end(),
                       [pid](const Server& s) { return s.pid == pid; });
}

void Guard::reap() {
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid <= 0)
            return;
        auto it = std::find_if(m_servers.begin(), m_servers.end(),
                               [pid](const Server& s) { return s.pid == pid; });
        if (it != m_servers.end()) {
            send_reply(it->channel, ReplyType::Exited, status);
            ::close(it->channel);
            m_servers.erase(it);
        }
    }
}

void Guard::handle_signals() {
    signalfd_siginfo info;
    bool child = false;
    while (::read(m_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGCHLD)
            child = true;
        else
            m_shutdown = true;
    }
    if (child)
        reap();
}

// SIGKILL to every target until none is left. A killed process can fork no more, so each pass
// can only find fewer; orphans of killed parents come to the guard and are reaped here.
// Whether any child of the guard is not a server: an orphan adopted from some server's tree. One
// small read, where a scan of every process would cost a restart milliseconds. Unsure is yes.
bool Guard::has_adopted_children() const {
    std::string path = "/proc/self/task/" + std::to_string(m_self) + "/children";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0)
        return true;
    const char* at = text.c_str();
    char* end = nullptr;
    for (long pid = std::strtol(at, &end, 10); end != at; pid = std::strtol(at, &end, 10)) {
        if (!is_server(static_cast<pid_t>(pid)))
            return true;
        at = end;
    }
    return false;
}

void Guard::end_trees(Scope scope, pid_t root) {
    auto deadline = Clock::now() + k_kill_deadline;
    if (scope == Scope::OneTree && !is_server(root)) {
        reap();
        // The server has ended; only what it left behind can be left to end.
        if (!has_adopted_children())
            return;
    }
    for (;;) {
        reap();
        auto table = velm::proc::scan();
        std::vector<int> roots;
        if (scope == Scope::OneTree && is_server(root))
            roots.push_back(root);
        for (const auto& entry : table) {
            // Direct children that are not servers are orphans adopted from some server's
            // tree; one that is a server of its own stays unless everything ends.
            if (entry.parent == m_self && (scope == Scope::Everything || !is_server(entry.pid)))
                roots.push_back(entry.pid);
        }
        auto targets = velm::proc::with_descendants(table, roots);
        if (targets.empty() || Clock::now() > deadline)
            return;
        for (const auto& target : targets) {
            if (target.state != 'Z' && target.state != 'X')
                ::kill(target.pid, SIGKILL);
        }
        pollfd entry{m_signals, POLLIN, 0};
        if (::poll(&entry, 1, k_kill_poll_ms) > 0)
            handle_signals();
    }
}

void Guard::spawn(const RequestHeader& header, const char* payload, std::size_t size,
                  const std::vector<int>& fds) {
    int channel = fds[0], out = fds[1], err = fds[2];
    std::vector<const char*> strings;
    for (std::size_t at = 0; at < size;) {
        const char* end = static_cast<const char*>(std::memchr(payload + at, '\0', size - at));
        if (!end)
            break;
        strings.push_back(payload + at);
        at = static_cast<std::size_t>(end - payload) + 1;
    }
    std::size_t expected = 1 + (header.has_cwd ? 1 : 0) + header.arg_count + header.env_count;
    if (strings.size() != expected || header.arg_count == 0) {
        send_reply(channel, ReplyType::SpawnFailed, EINVAL);
        close_all(fds);
        return;
    }
    const char* program = strings[0];
    std::size_t next = 1;
    const char* cwd = header.has_cwd ? strings[next++] : nullptr;
    std::vector<char*> argv, envp;
    for (std::uint32_t i = 0; i < header.arg_count; ++i)
        argv.push_back(const_cast<char*>(strings[next++]));
    argv.push_back(nullptr);
    for (std::uint32_t i = 0; i < header.env_count; ++i)
        envp.push_back(const_cast<char*>(strings[next++]));
    envp.push_back(nullptr);

    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) != 0) {
        send_reply(channel, ReplyType::SpawnFailed, errno);
        close_all(fds);
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0)
        exec_child(m_self, error_pipe[1], out, err, cwd, program, argv.data(), envp.data());
    int fork_error = errno;
    ::close(error_pipe[1]);
    ::close(out);
    ::close(err);
    if (pid < 0) {
        ::close(error_pipe[0]);
        send_reply(channel, ReplyType::SpawnFailed, fork_error);
        ::close(channel);
        return;
    }
    // The pipe closes on a successful exec; otherwise the child sends its errno first.
    int code = 0;
    ssize_t n;
    do {
        n = ::read(error_pipe[0], &code, sizeof code);
    } while (n < 0 && errno == EINTR);
    ::close(error_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof code)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        send_reply(channel, ReplyType::SpawnFailed, code);
        ::close(channel);
        return;
    }
    m_servers.push_back({pid, channel});
    send_reply(channel, ReplyType::Spawned, pid);
}

void Guard::kill_request(pid_t pid, int channel) {
    end_trees(Scope::OneTree, pid);
    send_reply(channel, ReplyType::Killed, 0);
    ::close(channel);
}

void Guard::handle_request() {
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))];
    iovec io{m_buffer.data(), m_buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(m_control, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // End of file: the shell is gone, whatever way it ended.
        m_shutdown = true;
        return;
    }
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.push_back(fd);
        }
    }
    RequestHeader header{};
    bool whole = !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
                 static_cast<std::size_t>(n) >= sizeof header;
    if (whole)
        std::memcpy(&header, m_buffer.data(), sizeof header);
    if (whole && header.type == RequestType::Spawn && fds.size() == 3) {
        spawn(header, m_buffer.data() + sizeof header, static_cast<std::size_t>(n) - sizeof header,
              fds);
    } else if (whole && header.type == RequestType::Kill && fds.size() == 1) {
        kill_request(header.pid, fds[0]);
    } else {
        if (!fds.empty())
            send_reply(fds[0], ReplyType::SpawnFailed, E2BIG);
        close_all(fds);
    }
}

int Guard::run() {
    struct stat info {};
    if (::fstat(m_control, &info) != 0 || !S_ISSOCK(info.st_mode))
        return 2;
    ::fcntl(m_control, F_SETFD, FD_CLOEXEC);
    // Descriptors received later must never land on 0 to 2, where a child's dup2 would keep
    // them close-on-exec.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != fd)
            return 2;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        return 3;
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&handled, sig);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    m_signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (m_signals < 0)
        return 4;
    send_reply(m_control, ReplyType::Ready, m_self);

    while (!m_shutdown) {
        pollfd entries[2] = {{m_control, POLLIN, 0}, {m_signals, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (entries[1].revents & POLLIN)
            handle_signals();
        if (entries[0].revents & (POLLIN | POLLHUP | POLLERR))
            handle_request();
    }
    end_trees(Scope::Everything, 0);
    for (const auto& server : m_servers)
        ::close(server.channel);
    return 0;
}

} // namespace

int main() {
    return Guard().run();
}
