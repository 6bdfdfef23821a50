// Temporary file, fsync, rename.
#include "core/platform/file_write.h"

#include "core/platform/os_error.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace velm {

namespace {

Result<void> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

} // namespace

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view text) {
    int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (probe < 0 && errno != ENOENT)
        return os_error(errno);
    if (probe >= 0)
        ::close(probe);

    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "." + std::to_string(counter.fetch_add(1)) + ".tmp");
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        return os_error(errno);
    Result<void> written = write_all(fd, text);
    if (written && ::fsync(fd) != 0)
        written = os_error(errno);
    if (::close(fd) != 0 && written)
        written = os_error(errno);
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = os_error(errno);
    if (!written)
        ::unlink(temp.c_str());
    return written;
}

} // namespace velm
