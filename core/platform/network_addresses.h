// This machine's own addresses, as its announcement names them.
#pragma once

#include <string>
#include <vector>

namespace velm {

// Any thread. The numeric IPv4 addresses of the interfaces that are up, in the system's order,
// loopback included (callers choose); empty when they cannot be read.
std::vector<std::string> local_ipv4_addresses();

} // namespace velm
