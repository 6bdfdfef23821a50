// Anonymous pipes have no non-blocking mode and no readiness wait on Windows: a read that must
// not block asks PeekNamedPipe first, and the blocking wait reads one byte and keeps it.
#include "core/platform/pipe.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <windows.h>

namespace velm {

namespace {

HANDLE handle_of(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

enum class Available {
    Some,
    None,
    End,
    Failed,
};

Available peek(HANDLE pipe, DWORD& count) {
    count = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &count, nullptr))
        return count > 0 ? Available::Some : Available::None;
    return GetLastError() == ERROR_BROKEN_PIPE ? Available::End : Available::Failed;
}

} // namespace

PipeReadEnd::PipeReadEnd(std::intptr_t fd) : m_fd(fd) {}

PipeReadEnd::~PipeReadEnd() {
    close();
}

PipeReadEnd::PipeReadEnd(PipeReadEnd&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_held(std::exchange(other.m_held, std::nullopt)) {}

PipeReadEnd& PipeReadEnd::operator=(PipeReadEnd&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_held = std::exchange(other.m_held, std::nullopt);
    }
    return *this;
}

void PipeReadEnd::close() {
    if (m_fd >= 0)
        CloseHandle(handle_of(std::exchange(m_fd, -1)));
    m_held.reset();
}

PipeChunk PipeReadEnd::read_now(std::span<char> buffer) {
    if (m_fd < 0 || buffer.empty())
        return {PipeStatus::Failed};
    std::size_t filled = 0;
    if (m_held) {
        buffer[0] = *m_held;
        m_held.reset();
        filled = 1;
    }
    DWORD count = 0;
    Available state = peek(handle_of(m_fd), count);
    if (state == Available::Some && filled < buffer.size()) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(count, buffer.size() - filled));
        DWORD read = 0;
        // What PeekNamedPipe counted is there: this read does not block.
        if (ReadFile(handle_of(m_fd), buffer.data() + filled, want, &read, nullptr))
            filled += read;
        else if (filled == 0)
            return {GetLastError() == ERROR_BROKEN_PIPE ? PipeStatus::End : PipeStatus::Failed};
    }
    if (filled > 0)
        return {PipeStatus::Data, filled};
    switch (state) {
    case Available::End:
        return {PipeStatus::End};
    case Available::Failed:
        return {PipeStatus::Failed};
    default:
        return {PipeStatus::Empty};
    }
}

void PipeReadEnd::wait_readable() {
    if (m_fd < 0 || m_held)
        return;
    char byte = 0;
    DWORD read = 0;
    // Returns with a byte, or fails once every writer has closed its end; the next read_now
    // then reports the end.
    if (ReadFile(handle_of(m_fd), &byte, 1, &read, nullptr) && read == 1)
        m_held = byte;
}

bool PipeReadEnd::wait_readable(std::chrono::milliseconds timeout) {
    if (m_fd < 0 || m_held)
        return true;
    // Short, bounded waits only (the pipe reader's pause test): polled.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        DWORD count = 0;
        if (peek(handle_of(m_fd), count) != Available::None)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace velm
