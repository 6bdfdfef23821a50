// Temporary file, fsync, link (which refuses an existing name), unlink.
#include "core/platform/file_create_once.h"

#include "core/platform/file.h"
#include "core/platform/os_error.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace velm {

namespace {

// The temporary name is ".<name>.<pid>.<n>.new" beside path. For example, the first call for "ids"
// in process 4711 gives ".ids.4711.0.new". The pid keeps processes apart and the counter keeps
// threads apart, and staying in the same folder lets link work.
Result<bool> create_once(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "." + std::to_string(counter.fetch_add(1)) + ".new");
    int fd;
    do {
        // O_EXCL with O_NOFOLLOW makes a leftover or planted entry at the temporary name fail the
        // open instead of being written through; mode applies from creation, less the umask.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return os_error(errno);
    Result<void> written;
    // Short writes resume where they stopped, and an interrupted write is tried again.
    for (std::size_t done = 0; written && done < text.size();) {
        ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno != EINTR)
            written = os_error(errno);
        else if (wrote > 0)
            done += static_cast<std::size_t>(wrote);
    }
    // The data goes to disk before the name is linked, so path never shows contents that are not
    // yet stored.
    if (written && ::fsync(fd) != 0)
        written = os_error(errno);
    ::close(fd);
    // false stays for EEXIST, when another writer's file has the name. The temporary name is
    // unlinked in every outcome; after a successful link the data lives on under path.
    Result<bool> result = false;
    if (!written)
        result = Error{written.error()};
    else if (::link(temp.c_str(), path.c_str()) == 0)
        result = true;
    else if (errno != EEXIST)
        result = os_error(errno);
    ::unlink(temp.c_str());
    return result;
}

} // namespace

Result<bool> create_file_once(const std::filesystem::path& path, std::string_view text) {
    return create_once(path, text, 0644);
}

// open sets 0600 itself, so the secret is never open to others, even briefly.
Result<bool> create_private_file_once(const std::filesystem::path& path, std::string_view text) {
    return create_once(path, text, 0600);
}

} // namespace velm
