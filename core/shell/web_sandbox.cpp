// How the report names the sandbox's state.
#include "core/shell/web_sandbox.h"

namespace velm {

std::string web_sandbox_report_text(const WebSandboxState& state) {
    if (state.on)
        return state.as_root ? "on (as root: weaker isolation)" : "on";
    // Without the sandbox, root changes nothing more: the reason is what counts.
    return state.reason.empty() ? "off" : "off (" + state.reason + ")";
}

} // namespace velm
