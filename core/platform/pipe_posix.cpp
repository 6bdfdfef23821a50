// Non-blocking reads, so that a reader can flush what it holds before it waits.
#include "core/platform/pipe.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace velm {

// When the flags cannot be read, the descriptor is left blocking as it was.
PipeReadEnd::PipeReadEnd(std::intptr_t fd) : m_fd(fd) {
    if (m_fd >= 0) {
        // Only this end's file description changes; the child's write end stays blocking.
        int flags = fcntl(m_fd, F_GETFL);
        if (flags >= 0)
            fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    }
}

PipeReadEnd::~PipeReadEnd() {
    close();
}

// Only the descriptor moves; m_held is used only on Windows.
PipeReadEnd::PipeReadEnd(PipeReadEnd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

PipeReadEnd& PipeReadEnd::operator=(PipeReadEnd&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void PipeReadEnd::close() {
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

// The buffer must not be empty: a zero-byte read returns 0, which would be reported as End.
PipeChunk PipeReadEnd::read_now(std::span<char> buffer) {
    if (m_fd < 0)
        return {PipeStatus::Failed};
    for (;;) {
        ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n > 0)
            return {PipeStatus::Data, static_cast<std::size_t>(n)};
        if (n == 0)
            return {PipeStatus::End};
        // A signal before any byte arrives retries the read instead of returning.
        if (errno == EINTR)
            continue;
        // Empty tells the caller to flush what it holds and then call wait_readable().
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {PipeStatus::Empty};
        return {PipeStatus::Failed};
    }
}

// Waits without a time limit; poll also returns at hang-up, so the next read reports End.
void PipeReadEnd::wait_readable() {
    if (m_fd < 0)
        return;
    pollfd entry{static_cast<int>(m_fd), POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
}

bool PipeReadEnd::wait_readable(std::chrono::milliseconds timeout) {
    // An invalid end counts as ready, so the caller's next read_now reports Failed instead of
    // waiting.
    if (m_fd < 0)
        return true;
    pollfd entry{static_cast<int>(m_fd), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // Any nonzero result, including a poll failure, counts as readable; only running out of time
    // returns false.
    return ready != 0;
}

} // namespace velm
