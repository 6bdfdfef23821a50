// Whether the system's package manager owns a folder: an install it keeps is replaced by it alone,
// whoever runs the shell (root may write anywhere, so write permission tells nothing).
#pragma once

#include <filesystem>

namespace velm {

// True when a package's file list names `dir`: on Linux, dpkg's lists
// (`<root>/var/lib/dpkg/info/*.list`). `dir` is a path under `root` (the system's own root unless
// a test gives another); the lists name paths as seen from that root. Unreadable lists count as
// naming nothing.
bool package_manager_owns(const std::filesystem::path& dir,
                          const std::filesystem::path& root = "/");

} // namespace velm
