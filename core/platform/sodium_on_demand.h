// libsodium is opened at the first signature or digest the shell checks (an update), not when
// the program starts. Callers use libsodium's API as usual; while the library cannot be used,
// every check fails, none passes.
#pragma once

#include <optional>
#include <string>

namespace velm {

// Any thread. Why libsodium cannot be used (it could not be opened, lacks a function the shell
// calls, or failed to initialise), or nothing once it is ready; opens it when no call has yet.
std::optional<std::string> libsodium_unavailable();

} // namespace velm
