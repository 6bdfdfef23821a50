// mkdtemp(3), which makes the folder with mode 0700.
#include "core/platform/private_dir.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

namespace velm {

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

bool can_write_dir(const std::filesystem::path& dir) {
    return access(dir.c_str(), W_OK | X_OK) == 0;
}

} // namespace velm
