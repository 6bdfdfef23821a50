// Whether the web content runs inside the engine's sandbox, as the host found it at start.
#pragma once

#include <string>

namespace velm {

struct WebSandboxState {
    bool on = false;
    std::string reason; // one line; empty when on

    bool operator==(const WebSandboxState&) const = default;
};

} // namespace velm
