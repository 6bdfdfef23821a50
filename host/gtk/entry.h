// The entry point every executable calls with its role.
#pragma once

#include "core/identity/role.h"

namespace velm::gtk {

// Builds the host context on a thread with an 8 MiB stack, then runs the shell on the calling
// (main) thread. The process exit status.
int shell_main(Role role, int argc, char** argv);

} // namespace velm::gtk
