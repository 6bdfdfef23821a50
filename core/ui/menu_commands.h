// What each native menu entry does, by the entry's id and the shell's role.
#pragma once

#include "core/identity/app_identity.h"
#include "core/identity/role.h"
#include "core/shell/host.h"

#include <string_view>

namespace velm {

// The application's one menu handler: exact ids only, each on its roles; anything else is
// ignored, and nothing it does is reported. "check_updates" is not here: the update flow needs
// the supervisor, so start-up routes it. Main thread.
void on_menu_event(Role role, Host& host, std::string_view id);

} // namespace velm
