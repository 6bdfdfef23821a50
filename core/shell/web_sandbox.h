// Whether the web content runs inside the engine's sandbox, as the host found it at start.
#pragma once

#include <string>
#include <string_view>

namespace velm {

struct WebSandboxState {
    bool on = false;
    std::string reason; // one line; empty when on
    // The shell runs as root. bubblewrap then makes no user namespace, and the sandboxed web
    // process keeps CAP_SYS_ADMIN in the machine's own user namespace: it still runs, isolated
    // less than under an ordinary user.
    bool as_root = false;

    bool operator==(const WebSandboxState&) const = default;
};

// The report's value: "on", "on (as root: weaker isolation)", "off" or "off (why)".
std::string web_sandbox_report_text(const WebSandboxState& state);

// The line on standard error of a shell that runs as root, without "velm: ".
inline constexpr std::string_view k_as_root_warning =
    "running as root: WebKit's sandbox isolates web content less than under an ordinary user "
    "(no user namespace of its own); a shop's screens should run as an ordinary user";

} // namespace velm
