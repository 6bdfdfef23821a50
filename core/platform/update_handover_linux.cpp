// A Unix socket bound through /proc/self/fd/<folder>/<name>, so that a long folder path never
// meets the 108 bytes of sun_path; SO_PEERCRED names the peer, pidfd_open keeps hold of it.
#include "core/platform/update_handover.h"

#include "core/platform/os_error.h"
#include "core/platform/start_report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

// Handed to posix_spawnp in run_and_wait, so the child gets this process's environment unchanged.
extern char** environ;

namespace velm {

namespace {

// Where the installer's own starts find their channel too (start_watch_linux.cpp); a shell
// script can name no descriptor above 9.
constexpr int k_handover_channel_fd = 3;

// The socket's address through a descriptor of its folder; -1 in `folder` when that cannot be
// opened.
struct Address {
    // O_PATH descriptor of the socket's folder; its number is part of the address text, so it must
    // stay open until bind or connect has used the address, and the destructor closes it even when
    // make_address returned false.
    int folder = -1;
    sockaddr_un address{};
    ~Address() {
        if (folder >= 0)
            close(folder);
    }
};

// Example: a folder opened as descriptor 7 and the name "handover" give
// "/proc/self/fd/7/handover", 24 bytes, however long the real folder path is.
bool make_address(const std::filesystem::path& path, Address& out) {
    out.folder = open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.folder < 0)
        return false;
    std::string text =
        "/proc/self/fd/" + std::to_string(out.folder) + "/" + path.filename().string();
    // The check uses >= because the copy below also takes the terminating null, text.size() + 1
    // bytes.
    if (text.size() >= sizeof out.address.sun_path)
        return false;
    out.address.sun_family = AF_UNIX;
    std::memcpy(out.address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Both descriptors are polled for input only; poll still reports hang-up and error in revents, so
// a nonzero result can also mean the peer closed or the process ended.
int poll_two(int first, int second, int timeout_ms, short* first_events, short* second_events) {
    pollfd entries[2] = {{.fd = first, .events = POLLIN, .revents = 0},
                         {.fd = second, .events = POLLIN, .revents = 0}};
    int ready = poll(entries, 2, timeout_ms);
    *first_events = entries[0].revents;
    *second_events = entries[1].revents;
    return ready;
}

// Rounds up, so 0.3 ms left gives 1 and poll still waits once instead of the loop ending early; a
// passed deadline clamps to 0, and the 1 << 30 cap keeps a huge timeout within int.
int left_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

} // namespace

HandedOverStart::HandedOverStart(HandedOverStart&& other) noexcept
    : m_channel(std::exchange(other.m_channel, -1)), m_pidfd(std::exchange(other.m_pidfd, -1)) {}

// The self check keeps release() from closing the very descriptors this object is about to take.
HandedOverStart& HandedOverStart::operator=(HandedOverStart&& other) noexcept {
    if (this != &other) {
        release();
        m_channel = std::exchange(other.m_channel, -1);
        m_pidfd = std::exchange(other.m_pidfd, -1);
    }
    return *this;
}

HandedOverStart::~HandedOverStart() {
    release();
}

void HandedOverStart::release() {
    if (m_channel >= 0)
        close(m_channel);
    if (m_pidfd >= 0)
        close(m_pidfd);
    // Both are reset, so a later release (the destructor after a move) closes nothing twice.
    m_channel = m_pidfd = -1;
}

// Without a pidfd the process cannot be watched, so it counts as gone; MSG_NOSIGNAL turns a peer
// that already closed into a failed send rather than SIGPIPE, and a short send also counts as
// failure.
bool HandedOverStart::tell_go() {
    return m_pidfd >= 0 && m_channel >= 0 &&
           send(m_channel, k_handover_go_word.data(), k_handover_go_word.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(k_handover_go_word.size());
}

StartOutcome HandedOverStart::wait(std::chrono::milliseconds timeout) {
    if (m_pidfd < 0)
        return StartOutcome::Ended;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Bytes are gathered across reads because the word may arrive in pieces.
    std::string heard;
    for (;;) {
        int left = left_ms(deadline);
        if (left <= 0)
            return StartOutcome::TimedOut;
        short ended = 0, said = 0;
        // A closed channel (-1) is passed over by poll itself.
        int ready = poll_two(m_pidfd, m_channel, left, &ended, &said);
        // Any poll failure other than an interrupted call ends the wait as TimedOut.
        if (ready < 0 && errno != EINTR)
            return StartOutcome::TimedOut;
        if (ready <= 0)
            continue;
        if (said) {
            char buffer[16];
            ssize_t got = recv(m_channel, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0)
                heard.append(buffer, static_cast<std::size_t>(got));
            if (heard == k_start_report_word)
                return StartOutcome::Ready;
            bool closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
            // A channel that closed or said something other than a prefix of the word is dropped
            // and set to -1; from then on only the process's end or the deadline finishes the
            // wait.
            if (closed || !k_start_report_word.starts_with(heard)) {
                close(m_channel);
                m_channel = -1;
            }
        }
        // Checked after reading, so a word that arrived together with the process's exit still
        // yields Ready.
        if (ended)
            return StartOutcome::Ended;
    }
}

bool HandedOverStart::ended_within(std::chrono::milliseconds timeout) {
    // Without a pidfd the process is treated as already ended.
    if (m_pidfd < 0)
        return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int left = left_ms(deadline);
        if (left <= 0)
            return false;
        pollfd entry{.fd = m_pidfd, .events = POLLIN, .revents = 0};
        int ready = poll(&entry, 1, left);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The signal goes through the pidfd, so it reaches this very process even if its number was
// reused; the 5000 ms wait's result is ignored.
void HandedOverStart::end() {
    if (m_pidfd < 0)
        return;
    (void)syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
    pollfd entry{.fd = m_pidfd, .events = POLLIN, .revents = 0};
    (void)poll(&entry, 1, 5000);
}

// The address is made before unlink, so a path that cannot be used leaves any existing entry in
// place; a stale entry must go because bind fails on an existing one.
Result<HandoverListener> HandoverListener::listen(const std::filesystem::path& path) {
    Address address;
    if (!make_address(path, address))
        return Error{"no socket can be made at " + path.string()};
    ::unlink(path.c_str());
    // Non-blocking, so an accept4 after a poll whose connection has since vanished fails instead
    // of blocking.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return os_error(errno);
    // Built before bind so that a failing bind or listen closes the descriptor through the
    // destructor.
    HandoverListener listener(fd, path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address.address), sizeof address.address) !=
            0 ||
        ::listen(fd, 4) != 0)
        return os_error(errno);
    return listener;
}

HandoverListener::HandoverListener(HandoverListener&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

HandoverListener& HandoverListener::operator=(HandoverListener&& other) noexcept {
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

HandoverListener::~HandoverListener() {
    release();
}

// Only an owner that still holds a descriptor unlinks, so a moved-from listener never removes the
// entry its new owner is using.
void HandoverListener::release() {
    if (m_fd < 0)
        return;
    close(m_fd);
    m_fd = -1;
    ::unlink(m_path.c_str());
}

std::optional<HandedOverStart> HandoverListener::accept(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int left = left_ms(deadline);
        if (left <= 0)
            return std::nullopt;
        pollfd entry{.fd = m_fd, .events = POLLIN, .revents = 0};
        // A timeout or an interrupted poll loops back, and the deadline check above ends the wait.
        if (poll(&entry, 1, left) <= 0)
            continue;
        int peer = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // Only a start of the folder's own user may take the new version's place; while it is
        // connected its number names it.
        if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
            credentials.uid != getuid() || credentials.pid <= 0) {
            // A peer of another user, or one whose process id is unknown, is dropped and listening
            // goes on until the deadline.
            close(peer);
            continue;
        }
        // A start that connected and ended before it was heard (a new version that fails at
        // once) is a start that ended.
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, credentials.pid, 0));
        // pidfd_open fails for a process that has already exited; the -1 kept here makes tell_go
        // false and wait report Ended.
        return HandedOverStart(peer, pidfd);
    }
}

std::optional<int> connect_to_handover(const std::filesystem::path& path) {
    int fd = -1;
    {
        Address address;
        if (!make_address(path, address))
            return std::nullopt;
        // Blocking and without close-on-exec, unlike the installer's sockets.
        fd = socket(AF_UNIX, SOCK_STREAM, 0); // inherited by the exec that follows
        if (fd < 0)
            return std::nullopt;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address.address),
                    sizeof address.address) != 0) {
            close(fd);
            return std::nullopt;
        }
    } // the folder's descriptor is closed before anything takes its number
    // The installer swaps the folders now; a few seconds on a slow disk.
    std::string heard;
    while (heard != k_handover_go_word) {
        pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
        // Each wait lasts up to 120000 ms, two minutes; a timeout leaves ready at 0, so got
        // becomes -1 and the connection is given up.
        int ready = poll(&entry, 1, 120000);
        if (ready < 0 && errno == EINTR)
            continue;
        char buffer[4];
        ssize_t got = ready > 0 ? recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) : -1;
        // Only an empty read after a poll that did report input is retried.
        if (got < 0 && (errno == EAGAIN || errno == EINTR) && ready > 0)
            continue;
        if (got > 0)
            heard.append(buffer, static_cast<std::size_t>(got));
        // End of stream, which is the installer closing without the word, or bytes that cannot
        // begin "go\n" both end with nothing.
        if (got <= 0 || !k_handover_go_word.starts_with(heard)) {
            close(fd);
            return std::nullopt;
        }
    }
    if (fd != k_handover_channel_fd) {
        // dup2's copy does not carry close-on-exec, so descriptor 3 stays open across the exec;
        // the original number is closed.
        int moved = dup2(fd, k_handover_channel_fd);
        close(fd);
        if (moved < 0)
            return std::nullopt;
    }
    return k_handover_channel_fd;
}

bool run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout) {
    // texts owns the strings that argv points into, so it must outlive posix_spawnp.
    std::vector<std::string> texts = {program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0, 1 and 2 are reopened on /dev/null in the child, standard input read-only.
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);
    pid_t pid = 0;
    // posix_spawnp searches PATH when the program name has no slash.
    int error = posix_spawnp(&pid, texts[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return false;
    // When no pidfd can be opened, ended stays true and waitpid below waits with no time limit.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = true;
    if (pidfd >= 0) {
        pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
        int ready;
        while ((ready = poll(&entry, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
        }
        ended = ready > 0;
        close(pidfd);
    }
    if (!ended)
        kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // True only for a normal exit with status 0 within the time; a killed or signalled child gives
    // false.
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace velm
