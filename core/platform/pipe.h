// The reading end of a child's output pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velm {

enum class PipeStatus {
    Data,  // bytes were read
    Empty, // nothing there yet: wait_readable() before the next read
    End,   // every writer has closed its end
    Failed,
};

struct PipeChunk {
    PipeStatus status;
    std::size_t size = 0;
};

// Move-only owner of a pipe's read end; closes it on destruction.
class PipeReadEnd {
public:
    PipeReadEnd() = default;
    // Takes ownership of a descriptor (switched to non-blocking reads) or a Windows HANDLE.
    explicit PipeReadEnd(std::intptr_t fd);
    ~PipeReadEnd();
    PipeReadEnd(PipeReadEnd&& other) noexcept;
    PipeReadEnd& operator=(PipeReadEnd&& other) noexcept;
    PipeReadEnd(const PipeReadEnd&) = delete;
    PipeReadEnd& operator=(const PipeReadEnd&) = delete;

    bool valid() const { return m_fd >= 0; }
    // Never blocks; an interrupted read is retried.
    PipeChunk read_now(std::span<char> buffer);
    // Blocks until bytes or the end of input can be read.
    void wait_readable();
    // The same for at most timeout; false when it ran out first.
    bool wait_readable(std::chrono::milliseconds timeout);
    void close();

private:
    std::intptr_t m_fd = -1;
    // Windows: an anonymous pipe can only be waited on by reading, so a blocking wait keeps the
    // byte it read here for the next read.
    std::optional<char> m_held;
};

} // namespace velm
