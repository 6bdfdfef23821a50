// statvfs(3) and pathconf(3).
#include "core/platform/disk_space.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <sys/statvfs.h>
#include <unistd.h>

namespace velm {

Result<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return os_error(errno);
    // f_bavail counts blocks free to unprivileged users, in units of f_frsize. For example, 1000 ×
    // 4096 gives 4096000 bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::size_t max_file_name_bytes(const std::filesystem::path& folder) {
    // pathconf returns -1 on error or when there is no limit; both cases fall back to 255.
    long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

} // namespace velm
