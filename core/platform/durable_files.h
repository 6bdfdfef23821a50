// What the update's journal stands on: files and folders put on the disk before anything depends
// on them, a small file replaced whole and read with a bound, and a lock that one install (or one
// start finishing an interrupted install) holds at a time.
#pragma once

#include "core/base/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

// Until the folder's entries (names made, renamed or removed in it) are on the disk.
Result<void> sync_directory(const std::filesystem::path& dir);

// Every regular file and folder below `dir`, and `dir` itself, on the disk; links are neither
// followed nor synced. Stops at the first failure.
Result<void> sync_tree(const std::filesystem::path& dir);

// Temporary file beside `path` (created new, owner only), written, synced, renamed over `path`,
// and the folder synced: after a power cut `path` holds the old content or the new, whole.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view text);

// The content of a regular file of at most `max_bytes`, nothing when there is none; a link, a
// folder or a larger file is an error. Never blocks on a pipe or device standing there.
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes);

// Removes a file and syncs its folder; a missing file is fine.
Result<void> remove_file_durably(const std::filesystem::path& path);

// An exclusive lock on a file of its own beside what it guards, created owner-only when missing.
// Whoever gives the lock up last with `remove` leaves no file behind; a taker that finds the file
// it locked removed meanwhile takes the new one. Move-only; released on destruction (the file
// stays). Not inherited by children. One thread at a time.
class InstallLock {
public:
    // Nothing when someone else holds it.
    static Result<std::optional<InstallLock>> try_take(const std::filesystem::path& path);
    // Waits up to `timeout` for it; nothing when it stayed held.
    static Result<std::optional<InstallLock>> take(const std::filesystem::path& path,
                                                   std::chrono::milliseconds timeout);

    InstallLock(InstallLock&& other) noexcept;
    InstallLock& operator=(InstallLock&& other) noexcept;
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;
    ~InstallLock();

    // Removes the lock's file, then lets go.
    void remove();

private:
    InstallLock(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    int m_fd = -1;
    std::filesystem::path m_path;
};

} // namespace velm
