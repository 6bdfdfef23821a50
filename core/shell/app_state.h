// The managed shell state: one per process, shared by the commands, the setup step and the exit
// hook. It holds no configuration: that is read from its file at every use.
#pragma once

#include "core/base/event_sink.h"
#include "core/identity/app_identity.h"
#include "core/identity/role.h"
#include "core/platform/service_discovery.h"
#include "core/server/supervisor.h"
#include "core/shell/web_sandbox.h"

#include <memory>

namespace velm {

struct AppState {
    Role role;
    // Exists on every role; only the admin role gives it a plan and starts it.
    Supervisor supervisor;
    // The host's event delivery to every window; may be null in tests.
    std::shared_ptr<EventSink> events;
    // What the host said at setup, for the diagnostics report.
    WebSandboxState web_sandbox{};
    // The network's shop servers (client and TV) and the admin's announcement; null: none.
    std::shared_ptr<ServiceDiscovery> discovery = {};
    // Told of the admin's server processes (the announcement); null: nobody.
    std::shared_ptr<ServerObserver> server_observer = {};
    // Whether the missing discovery daemon was named on standard error already.
    bool discovery_said = false;

    const AppIdentity& identity() const { return app_identity(role); }
};

} // namespace velm
