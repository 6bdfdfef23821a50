// What a file system has room for: free bytes, and the longest file name a folder takes.
#pragma once

#include "core/base/result.h"

#include <cstdint>
#include <filesystem>

namespace velm {

// Bytes that the current user may still write on the file system that holds path.
Result<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// The longest file name, in bytes of its on-disk form, that the folder's file system takes;
// 255 where the system does not say.
std::size_t max_file_name_bytes(const std::filesystem::path& folder);

} // namespace velm
