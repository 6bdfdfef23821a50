// getrandom(2), which waits only until the kernel's pool was first seeded.
#include "core/platform/random_bytes.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <sys/random.h>

namespace velm {

Result<std::string> random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::getrandom(bytes.data() + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

} // namespace velm
