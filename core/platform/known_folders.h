// The per-user folders the shell writes to, resolved the XDG way.
#pragma once

#include "core/result.h"

#include <filesystem>
#include <string_view>

namespace velm {

// What every known-folder lookup fails with when the folder cannot be determined.
inline constexpr std::string_view k_unknown_path = "unknown path";

// $HOME when it is an absolute path; nothing else is consulted.
Result<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config. Holds the configuration folder.
Result<std::filesystem::path> config_home();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share. Holds logs, server data, downloads.
Result<std::filesystem::path> data_home();
// $XDG_DESKTOP_DIR, else the XDG_DESKTOP_DIR entry of user-dirs.dirs, else $HOME/Desktop.
Result<std::filesystem::path> desktop_dir();
// $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR entry of user-dirs.dirs, else $HOME/Downloads.
Result<std::filesystem::path> download_dir();
// Full path of the running executable.
Result<std::filesystem::path> executable_path();

} // namespace velm
