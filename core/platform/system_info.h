// What the report and the update endpoint call this system.
#pragma once

#include <string>
#include <string_view>

namespace velm {

// "linux" or "windows".
std::string system_name();
// The machine as the kernel names it, e.g. "x86_64".
std::string machine_name();
// What an executable is called on disk: "node" here, "node.exe" on Windows.
std::string executable_file_name(std::string_view stem);

} // namespace velm
