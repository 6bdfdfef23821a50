// Whether WebKit's sandbox (bubblewrap, xdg-dbus-proxy, seccomp) can hold the web content on this
// machine. WebKit cannot tell: with the sandbox on and no user namespaces to be had, every web
// process fails to start and the windows stay empty. So the shell runs bubblewrap itself once,
// the way WebKit will, and turns the sandbox on only when that worked.
#pragma once

#include "core/shell/host.h"

#include <sys/types.h>

#include <optional>

namespace velm::gtk {

// Main thread only.
class WebSandboxProbe {
public:
    // Starts bubblewrap at once, so that its answer is there by the time the first window's web
    // content starts.
    WebSandboxProbe();
    // Ends a probe nobody waited for.
    ~WebSandboxProbe();
    WebSandboxProbe(const WebSandboxProbe&) = delete;
    WebSandboxProbe& operator=(const WebSandboxProbe&) = delete;

    // The answer: waits for the probe the first time (a few milliseconds; at most a few
    // seconds for a bubblewrap that hangs), the same answer afterwards. When the sandbox is off,
    // the first call says why on standard error, and as root it says that too.
    const WebSandboxState& result();

private:
    void settle();

    std::optional<WebSandboxState> m_result;
    pid_t m_pid = -1;
    int m_error_pipe = -1; // bubblewrap's standard error
    bool m_told = false;
};

} // namespace velm::gtk
