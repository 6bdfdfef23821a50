// mkdtemp(3), which makes the folder with mode 0700; folders opened with O_NOFOLLOW.
#include "core/platform/private_dir.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velm {

// mkdtemp overwrites the six trailing X characters of pattern in place and creates that folder
// with mode 0700, so the edited string is the new path. An existing parent is no error for
// create_directories.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 std::string_view prefix) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error)
        return os_error(error.value());
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        return os_error(errno);
    return std::filesystem::path(pattern);
}

// Only the parents come from create_directories. The folder itself comes from mkdir with 0700, and
// EEXIST is tolerated, so an existing folder goes through the same owner and mode checks as a new
// one.
Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir.parent_path(), error);
    if (error)
        return os_error(error.value());
    // Twice at most: a link found the first time is gone the second.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return os_error(errno);
        // O_NOFOLLOW makes the open fail on a link, and O_DIRECTORY makes it fail on a non-folder.
        // fstat and fchmod then act on the opened folder, not on whatever the name points to
        // later.
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct stat info {};
            int failure = 0;
            if (::fstat(fd, &info) != 0)
                failure = errno;
            else if (info.st_uid != ::geteuid())
                failure = EPERM;
            else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
                failure = errno;
            ::close(fd);
            if (failure != 0)
                return os_error(failure);
            return {};
        }
        // Saved because lstat below overwrites errno.
        int open_error = errno;
        struct stat link {};
        // Only a link is removed; a file or any other type returns the open's error instead.
        if (::lstat(dir.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return os_error(open_error);
        if (::unlink(dir.c_str()) != 0)
            return os_error(errno);
    }
    // Reached only when the second attempt again met a link where the first one was removed.
    return os_error(ELOOP);
}

// The checks are the same, but the open has no O_NOFOLLOW, so a link at dir resolves to its
// target. A link whose target is missing makes mkdir report EEXIST, and the open then fails.
Result<void> ensure_private_dir_at(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir.parent_path(), error);
    if (error)
        return os_error(error.value());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return os_error(errno);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    struct stat info {};
    Result<void> result;
    if (::fstat(fd, &info) != 0)
        result = os_error(errno);
    else if (info.st_uid != ::geteuid())
        result = os_error(EPERM);
    else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        result = os_error(errno);
    ::close(fd);
    return result;
}

Result<void> ensure_private_file(const std::filesystem::path& file) {
    // Looked at first, so that no device or pipe is ever opened; the open below checks again.
    struct stat seen {};
    // When lstat fails because nothing is there, the code goes on to create the file.
    if (::lstat(file.c_str(), &seen) == 0 && !S_ISREG(seen.st_mode))
        return Error{"not a file"};
    // O_NONBLOCK keeps the open from waiting on a pipe that appeared after the lstat. O_NOFOLLOW
    // rejects a link that appeared meanwhile. A new file gets 0600, less the umask.
    int fd = ::open(file.c_str(),
                    O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return os_error(errno);
    struct stat info {};
    Result<void> result;
    if (::fstat(fd, &info) != 0)
        result = os_error(errno);
    else if (!S_ISREG(info.st_mode))
        result = Error{"not a file"};
    else if (info.st_uid != ::geteuid())
        result = os_error(EPERM);
    else if ((info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        result = os_error(errno);
    ::close(fd);
    return result;
}

bool can_write_dir(const std::filesystem::path& dir) {
    // Write permission allows creating and renaming entries; search (X) allows entering the
    // folder.
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

} // namespace velm
