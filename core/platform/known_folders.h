// The per-user folders the shell writes to: the XDG ones on Linux, the known folders on Windows.
#pragma once

#include "core/base/result.h"

#include <filesystem>
#include <string_view>

namespace velm {

// What every known-folder lookup fails with when the folder cannot be determined.
inline constexpr std::string_view k_unknown_path = "unknown path";

// $HOME when it is an absolute path; nothing else is consulted. Windows: the user's profile.
Result<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when absolute, else $HOME/.config. Holds the configuration folder.
// Windows: the roaming application data folder.
Result<std::filesystem::path> config_home();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share. Holds logs, server data, downloads.
// Windows: the local application data folder.
Result<std::filesystem::path> data_home();
// $XDG_DESKTOP_DIR, else the XDG_DESKTOP_DIR entry of user-dirs.dirs, else $HOME/Desktop.
// Windows: the Desktop known folder.
Result<std::filesystem::path> desktop_dir();
// $XDG_DOWNLOAD_DIR, else the XDG_DOWNLOAD_DIR entry of user-dirs.dirs, else $HOME/Downloads.
// Windows: the Downloads known folder.
Result<std::filesystem::path> download_dir();
// Full path of the running executable.
Result<std::filesystem::path> executable_path();

} // namespace velm
