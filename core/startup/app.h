// The shared start-up of the three executables: AppState, the host's hooks, the setup step.
#pragma once

#include "core/base/result.h"
#include "core/identity/role.h"
#include "core/shell/app_state.h"
#include "core/shell/host.h"

namespace velm {

// Registers everything with the host in its order and runs the event loop; the exit status.
// Main thread only.
int run(Role role, HostBuilder& builder);

// What a start does first, before it can take the single-instance place (not in a shell the
// installer started): waits for an install that runs, finishes one that was stopped, and when
// that put the old version back, becomes that version. An exit status when the shell is to end
// (an install still runs after the wait), else -1. Main thread, while it is the only thread.
int finish_install_at_start();

// The setup step: the role's own preparation, then the main window on the bootstrap page.
// Main thread only.
Result<void> setup_shell(AppState& state, Host& host);

// What a second start of the same application does in the first: bring its main window
// forward. Failures are ignored.
void on_second_instance(Host& host);

} // namespace velm
