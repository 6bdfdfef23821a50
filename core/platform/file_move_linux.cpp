// renameat2 with RENAME_NOREPLACE where the file system has it, link and unlink where it does
// not; copy_file_range with a read/write loop behind it.
#include "core/platform/file_move.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velm {

namespace {

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes on scope end, so every early return below releases both files.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

Result<void> copy_with_read_write(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_error(errno);
        if (n == 0)
            return {};
        for (ssize_t done = 0; done < n;) {
            ssize_t written = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return os_error(written < 0 ? errno : EIO);
            done += written;
        }
    }
}

Result<void> copy_bytes(int from, int to) {
    // In the kernel where it can: no trip through user space, and reflinks where the file
    // system shares extents.
    bool copied_any = false;
    for (;;) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return {};
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (!copied_any && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                            errno == EOPNOTSUPP || errno == EBADF))
            return copy_with_read_write(from, to);
        return os_error(errno);
    }
}

} // namespace

Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        return os_error(errno);
    return {};
}

Result<NoReplace> rename_no_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return NoReplace::Moved;
    if (errno == EEXIST)
        return NoReplace::TargetExists;
    if (errno == EXDEV)
        return NoReplace::OtherFileSystem;
    if (errno != EINVAL && errno != ENOSYS)
        return os_error(errno);
    // A file system without the flag: a hard link never replaces anything either.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            return NoReplace::TargetExists;
        if (errno == EXDEV)
            return NoReplace::OtherFileSystem;
        return os_error(errno);
    }
    if (::unlink(from.c_str()) != 0) {
        int error = errno;
        ::unlink(to.c_str());
        return os_error(error);
    }
    return NoReplace::Moved;
}

Result<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    Fd source{open_retrying(from.c_str(), O_RDONLY | O_NOCTTY)};
    if (source.fd < 0)
        return os_error(errno);
    // O_EXCL with O_CREAT never follows a link at to and never opens what stands there.
    Fd target{open_retrying(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666)};
    if (target.fd < 0)
        return os_error(errno);
    Result<void> copied = copy_bytes(source.fd, target.fd);
    if (copied && ::fsync(target.fd) != 0)
        copied = os_error(errno);
    int closing = ::close(std::exchange(target.fd, -1));
    if (copied && closing != 0)
        copied = os_error(errno);
    if (!copied)
        ::unlink(to.c_str());
    return copied;
}

Result<void> remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0)
        return os_error(errno);
    return {};
}

} // namespace velm
