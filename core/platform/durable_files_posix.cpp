// fsync on files and folders, rename over, O_NOFOLLOW reads, flock on a lock file.
#include "core/platform/durable_files.h"

#include "core/platform/os_error.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velm {

namespace {

// Retries only when a signal interrupted the open. Any other failure returns -1 with errno left
// set for the caller.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    while ((fd = ::open(path, flags, mode)) < 0 && errno == EINTR) {
    }
    return fd;
}

// The descriptor, synced; closed either way.
Result<void> sync_and_close(int fd) {
    // EINVAL means the descriptor does not support syncing, as with some special files. Such an
    // entry is counted as synced rather than as a failure.
    Result<void> done;
    if (::fsync(fd) != 0 && errno != EINVAL)
        done = os_error(errno);
    ::close(fd);
    return done;
}

Result<void> sync_entry(const std::filesystem::path& path, bool directory) {
    // O_NOFOLLOW makes a link at the path fail instead of syncing its target. O_NONBLOCK keeps a
    // FIFO from waiting for a writer, and O_DIRECTORY rejects anything that is not a folder.
    int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                                             (directory ? O_DIRECTORY : 0));
    if (fd < 0)
        return os_error(errno);
    return sync_and_close(fd);
}

} // namespace

Result<void> sync_directory(const std::filesystem::path& dir) {
    return sync_entry(dir, true);
}

Result<void> sync_tree(const std::filesystem::path& dir) {
    std::error_code error;
    // directory_options::none does not descend through links to folders.
    std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::none,
                                                     error);
    if (error)
        return os_error(error.value());
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // An error from the previous increment is checked here, before the entry is used.
        if (error)
            return os_error(error.value());
        auto status = it->symlink_status(error);
        if (error)
            return os_error(error.value());
        if (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status)) {
            if (auto synced = sync_entry(it->path(), std::filesystem::is_directory(status));
                !synced)
                return synced;
        }
    }
    // An increment that fails may also end the loop, and this catches that case.
    if (error)
        return os_error(error.value());
    // The top folder is synced last, after every entry below it.
    return sync_directory(dir);
}

Result<void> write_file_durably(const std::filesystem::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    // For state.json written by process 42 with a counter of 0, the temporary file is
    // .state.json.42.0.tmp. The pid and the counter keep concurrent writers in other processes and
    // in this one apart.
    std::filesystem::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "." + std::to_string(counter.fetch_add(1)) + ".tmp");
    int fd = open_retrying(temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0)
        return os_error(errno);
    Result<void> written;
    while (!text.empty()) {
        ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR)
            continue;
        // write may take only part of the text, so the loop goes on from where it stopped. A
        // return of 0 for a non-empty text is reported as ENOSPC.
        if (put <= 0) {
            written = os_error(put < 0 ? errno : ENOSPC);
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
    // The data is synced before the rename, so the name never points at content that is not yet on
    // the disk.
    if (written)
        written = sync_and_close(fd);
    else
        ::close(fd);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = os_error(errno);
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    // Without this, the rename itself could be lost after a power cut.
    return sync_directory(path.parent_path());
}

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path,
                                                   std::size_t max_bytes) {
    int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is not an error; it yields an empty optional.
        if (errno == ENOENT)
            return std::optional<std::string>{};
        return os_error(errno);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error{"not a file"};
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            int saved = errno;
            ::close(fd);
            return os_error(saved);
        }
        if (got == 0)
            break;
        // The size is checked before appending, so a file of exactly max_bytes passes. With
        // max_bytes 4096, a 4097-byte file passes the first 4096-byte read and fails on the next 1
        // byte.
        if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
            ::close(fd);
            return Error{"larger than " + std::to_string(max_bytes) + " bytes"};
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return std::optional<std::string>{std::move(text)};
}

Result<void> remove_file_durably(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return os_error(errno);
    // The folder is synced even when the file was already missing.
    return sync_directory(path.parent_path());
}

Result<std::optional<InstallLock>> InstallLock::try_take(const std::filesystem::path& path) {
    for (;;) {
        int fd = open_retrying(
            path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
        if (fd < 0)
            return os_error(errno);
        int locked;
        // LOCK_NB makes a lock that is already held fail at once with EWOULDBLOCK instead of
        // waiting.
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            int saved = errno;
            ::close(fd);
            if (saved == EWOULDBLOCK)
                return std::optional<InstallLock>{};
            return os_error(saved);
        }
        // The holder before us may have removed the file it held: then ours names nothing, and
        // the next taker would make another. Only the file that stands at the path counts.
        struct stat held {};
        struct stat there {};
        // If lstat fails because the path has meanwhile been removed, the loop opens again and so
        // creates a new file.
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &there) == 0 &&
            held.st_dev == there.st_dev && held.st_ino == there.st_ino) {
            if (!S_ISREG(held.st_mode)) {
                ::close(fd);
                return Error{"the lock is not a file"};
            }
            return std::optional<InstallLock>{InstallLock(fd, path)};
        }
        ::close(fd);
    }
}

Result<std::optional<InstallLock>> InstallLock::take(const std::filesystem::path& path,
                                                     std::chrono::milliseconds timeout) {
    // The deadline is checked only after an attempt, so a zero timeout still tries once. With 250
    // ms, attempts fall near 0, 100, 200 and 300 ms, and the result of the last one is returned.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto taken = try_take(path);
        // An error returns at once rather than being retried.
        if (!taken || taken.value() || std::chrono::steady_clock::now() >= deadline)
            return taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        // Closing the descriptor lets go of the lock this object held before taking over the other
        // one.
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

// Lets go of the lock, but the file stays, so the next taker reuses it.
InstallLock::~InstallLock() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// The file is unlinked while the lock is still held, then closed. A taker that locks the old file
// afterward finds a different inode at the path and retries. Closing first could let someone lock
// the file just before it vanished.
void InstallLock::remove() {
    if (m_fd < 0)
        return;
    ::unlink(m_path.c_str());
    ::close(std::exchange(m_fd, -1));
}

} // namespace velm
