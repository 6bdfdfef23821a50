// Running bubblewrap once as WebKit will, and what its answer means for the web content.
#include "host/gtk/web_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// The shell's own environment, which posix_spawn hands unchanged to bubblewrap.
extern char** environ;

namespace velm::gtk {

namespace {

// Where WebKit looks for them; it takes no other copy.
constexpr const char* k_bwrap = "/usr/bin/bwrap";
// Only checked for being there; the probe does not run it.
constexpr const char* k_dbus_proxy = "/usr/bin/xdg-dbus-proxy";
// WebKit's own switch; it wins over the shell's request, so the shell reports what it does.
constexpr const char* k_disable_variable = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// A bubblewrap that has not closed its standard error by then is killed, and the sandbox is
// reported off.
constexpr std::chrono::milliseconds k_probe_limit{5000};
// Past about this much of bubblewrap's standard error, further reads are drained and dropped; only
// the first line is ever used.
constexpr std::size_t k_max_error_bytes = 4096;
constexpr std::size_t k_max_reason_chars = 200;

// The namespaces WebKit asks bubblewrap for. Without privileges bubblewrap adds a user namespace
// of its own, which is what a distribution may refuse.
const char* const k_probe_argv[] = {
    k_bwrap,
    "--unshare-pid",
    "--unshare-net",
    "--unshare-ipc",
    "--unshare-uts",
    "--die-with-parent",
    "--ro-bind",
    "/",
    "/",
    "--proc",
    "/proc",
    "--dev",
    "/dev",
    "--",
    "/bin/true",
    nullptr,
};

WebSandboxState off(std::string reason) {
    return WebSandboxState{.on = false, .reason = std::move(reason)};
}

// The first line bubblewrap wrote, kept to printable ASCII and a bounded length.
std::string first_line(std::string_view text) {
    // Leading blank lines are skipped, and the first non-empty line ends the text. For "\nbwrap:
    // denied\nmore" the result is "bwrap: denied". A tab, any other control byte or any non-ASCII
    // byte becomes '?'.
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty())
                break;
            continue;
        }
        if (line.size() >= k_max_reason_chars)
            break;
        line += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return line;
}

} // namespace

WebSandboxProbe::WebSandboxProbe() {
    // Any value other than "0" turns the sandbox off before anything is spawned.
    if (const char* disabled = std::getenv(k_disable_variable);
        disabled && std::strcmp(disabled, "0") != 0) {
        m_result = off(std::string(k_disable_variable) + " is set");
        return;
    }
    if (access(k_bwrap, X_OK) != 0) {
        m_result = off(std::string("bubblewrap is not installed (") + k_bwrap + ")");
        return;
    }
    if (access(k_dbus_proxy, X_OK) != 0) {
        m_result = off(std::string("xdg-dbus-proxy is not installed (") + k_dbus_proxy + ")");
        return;
    }
    int pipe_ends[2];
    // Both ends close on exec. The write end reaches the child only through the dup2 onto its
    // standard error, which clears that flag.
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        m_result = off(std::string("cannot start bubblewrap: ") + std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
    // Every descriptor from 3 up is closed in the child, so bubblewrap holds nothing of the
    // shell's beyond the three standard streams.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no signals blocked instead of inheriting the caller's mask.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    int failed = posix_spawn(&m_pid, k_bwrap, &actions, &attributes,
                             const_cast<char* const*>(k_probe_argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once; otherwise the pipe would never reach end-of-file and
    // settle would wait out the full limit.
    close(pipe_ends[1]);
    if (failed != 0) {
        m_pid = -1;
        close(pipe_ends[0]);
        m_result = off(std::string("cannot start bubblewrap: ") + std::strerror(failed));
        return;
    }
    m_error_pipe = pipe_ends[0];
}

WebSandboxProbe::~WebSandboxProbe() {
    // A probe that result() never settled is killed and reaped here, so no zombie child stays
    // behind.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        while (waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_error_pipe >= 0)
        close(m_error_pipe);
}

const WebSandboxState& WebSandboxProbe::result() {
    if (!m_result)
        settle();
    // Whatever path set the answer, the root check and the messages happen on the first call only.
    if (!m_told) {
        m_told = true;
        // The effective user decides what bubblewrap makes, whatever the probe answered.
        m_result->as_root = geteuid() == 0;
        if (m_result->as_root)
            std::fprintf(stderr, "velm: %.*s\n", static_cast<int>(k_as_root_warning.size()),
                         k_as_root_warning.data());
        if (!m_result->on)
            std::fprintf(stderr, "velm: web content runs without WebKit's sandbox: %s\n",
                         m_result->reason.c_str());
    }
    return *m_result;
}

void WebSandboxProbe::settle() {
    // bubblewrap and what it ran hold the pipe until they end.
    std::string errors;
    // Each pass polls only for the time left before one fixed deadline, so interruptions and
    // partial reads do not stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + k_probe_limit;
    bool ended = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd wait{.fd = m_error_pipe, .events = POLLIN, .revents = 0};
        int ready = poll(&wait, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        char buffer[512];
        ssize_t got = read(m_error_pipe, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // A read of zero bytes means bubblewrap and everything it started have closed their
        // standard error. A read error other than EINTR also ends the wait this way.
        if (got <= 0) {
            ended = true;
            break;
        }
        // The cap is checked before appending, so up to 511 bytes past it can be kept. With 4000
        // bytes held, a full 512-byte read makes 4512.
        if (errors.size() < k_max_error_bytes)
            errors.append(buffer, static_cast<std::size_t>(got));
    }
    close(m_error_pipe);
    m_error_pipe = -1;
    if (!ended)
        kill(m_pid, SIGKILL);
    int status = 0;
    // Reaps the child after the kill or after its own exit. End-of-file alone does not mean
    // bubblewrap has exited, so this wait can still block.
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    if (!ended) {
        m_result = off("bubblewrap did not finish within 5 s");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        m_result = WebSandboxState{.on = true, .reason = {}};
    } else {
        std::string said = first_line(errors);
        m_result = off("bubblewrap cannot set up the sandbox here" +
                       (said.empty() ? std::string() : ": " + said));
    }
}

} // namespace velm::gtk
