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

// The same for a folder a person may have placed elsewhere through a link of their own (a data
// folder on another disk): a link at dir is followed and the folder it leads to made the owner's
// alone. Fails when that folder belongs to another user or is not a folder.
Result<void> ensure_private_dir_at(const std::filesystem::path& dir);

// Makes file a regular file that only its owner reads: an empty one when nothing stands there,
// or an existing one narrowed to its owner. Anything else there (a link, a pipe, a folder) is
// never followed or opened and fails, as does a file of another user.
Result<void> ensure_private_file(const std::filesystem::path& file);

// Whether the current user may create and rename entries in the folder.
bool can_write_dir(const std::filesystem::path& dir);

} // namespace velm
