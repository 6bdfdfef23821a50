// Echo to file descriptors 1 and 2.
#include "core/platform/standard_streams.h"

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace velm {

void write_standard_stream(StandardStream stream, std::string_view text) {
    // SIGPIPE from write() goes to the writing thread: blocked here, it stays pending and is
    // dropped when the thread ends, and the write fails with EPIPE instead.
    thread_local bool blocked = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
    }();
    (void)blocked;
    int fd = stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace velm
