// Writing a small file only where none stands yet, so that of two writers one wins whole.
#pragma once

#include "core/base/result.h"

#include <filesystem>
#include <string_view>

namespace velm {

// Writes text to a temporary file beside path and gives it path's name only when nothing has
// that name: a reader never sees a partial file, and an existing file is never replaced.
// Answers false, writing nothing, when something stands at path already. The parent folder
// must exist.
Result<bool> create_file_once(const std::filesystem::path& path, std::string_view text);
// The same for a secret: readable and writable by the owner only from the moment it exists.
Result<bool> create_private_file_once(const std::filesystem::path& path, std::string_view text);

} // namespace velm
