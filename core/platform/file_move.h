// Renaming, copying and removing whole files, with the guarantees the download rules lean on.
#pragma once

#include "core/base/result.h"

#include <filesystem>

namespace velm {

// Replaces whatever file stands at to (a symbolic link there is replaced, not followed). Fails,
// among other cases, when the two paths are on different file systems.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

enum class NoReplace {
    Moved,
    TargetExists,
    OtherFileSystem,
};

// Moves from to to only if nothing at all stands at to, atomically: an existing file, folder or
// link there, dangling or not, is left untouched and TargetExists is answered. Paths on two file
// systems answer OtherFileSystem and move nothing.
Result<NoReplace> rename_no_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// Copies the bytes of from into a new file at to, created only if nothing stands there, and
// waits until they are on the disk. On failure nothing it created is left at to; an entry that
// stood there already is never touched.
Result<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file or a link (never a folder).
Result<void> remove_file(const std::filesystem::path& path);

} // namespace velm
