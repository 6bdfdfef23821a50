// Folders only the current user can enter, for files nobody else may read or swap.
#pragma once

#include "core/base/result.h"

#include <filesystem>
#include <string_view>

namespace velm {

// A new folder with a unique name that starts with `prefix`, inside `parent` (made when
// missing), open to its owner only.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 std::string_view prefix);

// Makes dir (and its missing parents) a folder that only its owner enters, or makes an existing
// one so. A link standing at dir is removed and replaced by a folder: never followed, so no
// folder elsewhere is changed or written to. Fails when a file stands there or the folder
// belongs to another user.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Whether the current user may create and rename entries in the folder.
bool can_write_dir(const std::filesystem::path& dir);

} // namespace velm
