// renameat2(2) with RENAME_EXCHANGE.
#include "core/platform/directory_swap.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velm {

// The kernel swaps both names in one step. It fails, for example, when either path is missing or
// when the two are on different file systems.
Result<void> exchange_directories(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return os_error(errno);
    return {};
}

} // namespace velm
