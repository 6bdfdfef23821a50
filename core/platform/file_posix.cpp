// File access through the system calls, with errno turned into the shell's error texts.
#include "core/platform/file.h"

#include "core/platform/file_move.h"
#include "core/platform/os_error.h"
#include "core/platform/path_text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace velm {

namespace {

// Interrupted opens are retried; 0644 matters only with O_CREAT. The make callbacks are lambdas
// written inside File's members, so they may call the private constructor.
Result<File> open_with(const std::filesystem::path& path, int flags, File (*make)(int)) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    return make(fd);
}

// Opens with flags and keeps the file only when it is a regular one: a pipe, a device or a
// folder there fails as not being a file.
Result<File> open_regular_with(const std::filesystem::path& path, int flags, File (*make)(int)) {
    int fd;
    do {
        // O_NOCTTY keeps a terminal opened here from becoming the process's controlling terminal.
        fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    // fstat checks what was actually opened, not a name that could be swapped afterwards. A folder
    // fails as EISDIR and anything else that is not regular fails as EINVAL; for example, a pipe
    // opened non-blocking for reading succeeds and is refused here.
    struct stat info {};
    int error = ::fstat(fd, &info) != 0 ? errno
                : S_ISREG(info.st_mode) ? 0
                : S_ISDIR(info.st_mode) ? EISDIR
                                        : EINVAL;
    if (error != 0) {
        ::close(fd);
        return os_error(error);
    }
    return make(fd);
}

} // namespace

// An existing folder yields no error code here, while a file standing in the way does.
Result<void> make_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec)
        return os_error(ec.value()); // the library's codes are errno values here
    return {};
}

// O_NOFOLLOW makes a link fail the open. O_NONBLOCK makes a pipe without a reader fail at once
// instead of waiting.
Result<File> File::open_append(const std::filesystem::path& path) {
    // A pipe without a reader would hold the supervisor's threads for ever; a link may point
    // anywhere.
    return open_regular_with(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW,
                             [](int fd) { return File(fd); });
}

// No type check: links are followed, and a pipe may block.
Result<File> File::open_read(const std::filesystem::path& path) {
    return open_with(path, O_RDONLY, [](int fd) { return File(fd); });
}

Result<std::optional<std::string>> set_aside_odd_entry(const std::filesystem::path& path) {
    using Moved = std::optional<std::string>;
    struct stat info {};
    // lstat does not follow a link, so the link itself is classified; nothing at path answers
    // nothing moved.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return Moved{};
        return os_error(errno);
    }
    if (S_ISREG(info.st_mode))
        return Moved{};
    // Anything that is not a link, folder, pipe or socket is reported as "a device".
    const char* kind = S_ISLNK(info.st_mode)    ? "a link"
                       : S_ISDIR(info.st_mode)  ? "a folder"
                       : S_ISFIFO(info.st_mode) ? "a pipe"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "a device";
    // Names from ".odd-1" to ".odd-64" are tried in turn. For example, if "records.odd-1" is
    // taken, the entry goes to "records.odd-2"; rename_no_replace never overwrites an entry set
    // aside earlier.
    for (unsigned n = 1; n <= 64; ++n) {
        std::filesystem::path aside = path;
        aside += ".odd-" + std::to_string(n);
        auto moved = rename_no_replace(path, aside);
        if (!moved) {
            // The move failed, but if path is now gone, another process has moved it away.
            if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT)
                return Moved{}; // someone else moved it meanwhile
            return Error{moved.error()};
        }
        if (moved.value() == NoReplace::Moved)
            return Moved{"velm: " + path_text(path) + " was " + kind +
                         ", not a file; moved aside to " + path_text(aside)};
        if (moved.value() == NoReplace::OtherFileSystem)
            return os_error(EXDEV);
    }
    // All 64 names were taken.
    return os_error(EEXIST);
}

Result<File> File::open_state(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link at path; O_NONBLOCK keeps a pipe from blocking the open.
    return open_regular_with(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW,
                             [](int fd) { return File(fd); });
}

Result<File> File::open_regular(const std::filesystem::path& path) {
    return open_regular_with(path, O_RDONLY | O_NONBLOCK, [](int fd) { return File(fd); });
}

Result<File> File::create_new(const std::filesystem::path& path) {
    return open_with(path, O_WRONLY | O_CREAT | O_EXCL, [](int fd) { return File(fd); });
}

Result<void> File::sync() {
    if (::fsync(m_fd) != 0)
        return os_error(errno);
    return {};
}

File::~File() {
    close();
}

// The moved-from File is left at -1, so its destructor closes nothing.
File::File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // The self-move guard keeps this from closing the descriptor it is about to take.
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void File::close() {
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

Result<std::uint64_t> File::size() const {
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        return os_error(errno);
    return static_cast<std::uint64_t>(info.st_size);
}

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error(errno);
        // A write that stores nothing is reported as EIO rather than looping for ever.
        if (n == 0)
            return os_error(EIO);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Both views are sent in one writev until first is consumed, and the rest of second follows
// through write_all. For example, with first of 10 bytes and second of 5, a writev of 12 drops 2
// bytes of second, and the last 3 go through write_all.
Result<void> File::write_all(std::string_view first, std::string_view second) {
    while (!first.empty()) {
        iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                          {const_cast<char*>(second.data()), second.size()}};
        ssize_t n = ::writev(m_fd, parts, 2);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error(errno);
        if (n == 0)
            return os_error(EIO);
        auto written = static_cast<std::size_t>(n);
        if (written >= first.size()) {
            second.remove_prefix(written - first.size());
            first = {};
        } else {
            first.remove_prefix(written);
        }
    }
    return write_all(second);
}

Result<void> File::seek(std::uint64_t offset) {
    if (::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return os_error(errno);
    return {};
}

Result<std::string> File::read_some(std::size_t max_bytes) {
    // The buffer is made at max_bytes and shrunk to what the read gave: empty at the end, and
    // always empty when max_bytes is 0.
    std::string bytes(max_bytes, '\0');
    ssize_t n;
    do {
        n = ::read(m_fd, bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return os_error(errno);
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

Result<std::string> File::read_to_end() {
    // The largest size a string can hold stands for no limit.
    return read_to_end(std::string().max_size());
}

Result<std::string> File::read_to_end(std::size_t max_bytes) {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error(errno);
        if (n == 0)
            return text;
        // The subtraction cannot underflow, because text never grows past max_bytes. For example,
        // with max 100, text at 90 and a read of 20, 20 > 10 fails; reading exactly max_bytes
        // succeeds.
        if (static_cast<std::size_t>(n) > max_bytes - text.size())
            return os_error(EFBIG);
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

} // namespace velm
