// Programs that outlive the shell (the update installer, the reopened shell), and waiting for a
// process that is not our child to end.
#pragma once

#include "core/base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velm {

// Starts the program in a session of its own with the standard streams on /dev/null, not tied
// to the shell's kill-on-close guard, and not waited for. Fails with the system's text when it
// cannot be started (the program's own exec failure included).
Result<std::uint32_t> spawn_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args);

std::uint32_t current_process_id();
// The arguments this process was started with, after the program's own name.
std::vector<std::string> current_process_arguments();

// Returns once the process has ended (true) or the timeout ran out (false). The process need
// not be our child; one that is gone already counts as ended.
bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout);

} // namespace velm
