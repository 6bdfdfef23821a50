// Temporary file, fsync, rename.
#include "core/platform/file_write.h"

#include "core/platform/file.h"
#include "core/platform/os_error.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace velm {

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view text) {
    // Non-blocking: a pipe standing at path without a reader fails at once instead of hanging.
    int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (probe < 0 && errno != ENOENT)
        return os_error(errno);
    if (probe >= 0)
        ::close(probe);

    // Shared by all threads, so two concurrent calls in one process never pick the same temporary
    // name.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "." + std::to_string(counter.fetch_add(1)) + ".tmp");
    auto file = File::create_new(temp);
    if (!file)
        return Error{file.error()};
    // Sync runs only after a full write, and the rename only after both succeed, so path is
    // touched only by a finished file.
    Result<void> written = file.value().write_all(text);
    if (written)
        written = file.value().sync();
    file.value().close();
    if (written && ::rename(temp.c_str(), path.c_str()) != 0)
        written = os_error(errno);
    // Any failure after the temporary exists removes it.
    if (!written)
        ::unlink(temp.c_str());
    return written;
}

} // namespace velm
