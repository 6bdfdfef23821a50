// Plain files opened so that no child process ever inherits one (close-on-exec, not inheritable).
#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

// Creates a folder with any missing parents; one that exists already is fine. Fails with the
// system's text, e.g. when a file stands in the way.
Result<void> make_directories(const std::filesystem::path& path);

// The shell's state files (records, ids, journal, lock) may be anything when read: a pipe, a
// folder, a link, a device. Whatever stands at `path` and is not a regular file is renamed aside,
// beside it, as "<name>.odd-<n>", without being followed or opened. Answers one line that says so
// when something was moved, nothing when a regular file or nothing stands there; an error when
// the odd entry could not be moved.
Result<std::optional<std::string>> set_aside_odd_entry(const std::filesystem::path& path);

// Move-only owner of an open file; closes it on destruction.
class File {
public:
    // For appending to a regular file; created when missing. A link, pipe or device at path
    // fails as not being a file, without being followed or waited on (Windows: as it opens).
    static Result<File> open_append(const std::filesystem::path& path);
    static Result<File> open_read(const std::filesystem::path& path);
    // For reading a regular file only; never blocks on a pipe or a device standing in its place,
    // which fail as not being a file.
    static Result<File> open_regular(const std::filesystem::path& path);
    // The same for a state file of the shell's: a link at path fails too, without being followed.
    static Result<File> open_state(const std::filesystem::path& path);
    // For writing; fails when anything already stands at path.
    static Result<File> create_new(const std::filesystem::path& path);

    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return m_fd >= 0; }
    Result<std::uint64_t> size() const;
    Result<void> write_all(std::string_view bytes);
    // Both parts in one system call where the system allows, so that another handle appending
    // to the same file does not land between them.
    Result<void> write_all(std::string_view first, std::string_view second);
    Result<void> seek(std::uint64_t offset);
    // From the current position to the end.
    Result<std::string> read_to_end();
    // What one read from the current position gives, at most max_bytes; empty at the end.
    Result<std::string> read_some(std::size_t max_bytes);
    // The same as read_to_end, but fails as too large once more than max_bytes would be read.
    Result<std::string> read_to_end(std::size_t max_bytes);
    // Until what was written is on the disk.
    Result<void> sync();
    void close();

private:
    explicit File(std::intptr_t fd) : m_fd(fd) {}
    std::intptr_t m_fd = -1; // a descriptor, or a HANDLE on Windows
};

} // namespace velm
