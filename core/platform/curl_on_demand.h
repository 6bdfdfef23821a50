// libcurl is opened at the first call into it (an update request, an address read for a menu, a
// new window or the TV window) rather than when the program starts: loading it with its TLS, LDAP
// and SSH libraries cost every start of every role about 17 ms and 4 MiB. Callers use the
// libcurl API as usual.
#pragma once

#include <optional>
#include <string>

namespace velm {

// Any thread. Why libcurl cannot be used (it could not be opened, or lacks a function the shell
// calls), or nothing once it is open; opens it when no call has yet.
std::optional<std::string> libcurl_unavailable();

} // namespace velm
