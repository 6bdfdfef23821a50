// Exchanging two directories in one step, so that either name always holds a whole tree.
#pragma once

#include "core/base/result.h"

#include <filesystem>

namespace velm {

// Both must exist on the same file system; afterwards each name holds what the other held.
Result<void> exchange_directories(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace velm
