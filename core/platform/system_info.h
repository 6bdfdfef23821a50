// What the report and the update endpoint call this system.
#pragma once

#include <string>

namespace velm {

// "linux".
std::string system_name();
// The machine as the kernel names it, e.g. "x86_64".
std::string machine_name();

} // namespace velm
