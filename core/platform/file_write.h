// Replacing a small file whole, so that a failed or interrupted write leaves the old content.
#pragma once

#include "core/base/result.h"

#include <filesystem>
#include <string_view>

namespace velm {

// Writes text to a temporary file beside path and renames it over path. A target that cannot
// be opened for writing (a folder, a read-only file) fails first, with that open's error text.
// The parent folder must exist.
Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view text);

} // namespace velm
