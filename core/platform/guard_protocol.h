// Messages between the shell and its kill-on-close guard (velm-process-guard).
//
// The shell owns one end of a SOCK_SEQPACKET socket pair, the guard the other (as fd 3). Each
// request carries, by SCM_RIGHTS, a reply channel of its own (the shell end of a second socket
// pair), so no thread of the shell ever reads another thread's answer:
//   Spawn: header + NUL-terminated strings (program, cwd if has_cwd, arguments, environment);
//          descriptors: reply channel, stdout write end, stderr write end. The channel gets
//          Spawned (value: pid) or SpawnFailed (value: errno), and later Exited (value: the
//          wait status) when the child ends.
//   Kill:  header with pid; descriptor: reply channel. Killed is sent once the tree is gone.
// The guard announces itself with Ready (value: its pid) on the main socket. When that socket
// reaches end of file, the shell is gone: the guard kills every descendant and exits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm::guard_protocol {

// The guard finds its end of the main socket here.
inline constexpr int k_control_fd = 3;
// Largest request; the environment is the bulk of it.
inline constexpr std::size_t k_max_request = 1 << 20;

enum class RequestType : std::uint32_t {
    Spawn = 1,
    Kill = 2,
};

struct RequestHeader {
    RequestType type;
    std::uint32_t has_cwd;
    std::uint32_t arg_count; // argv, argv[0] included
    std::uint32_t env_count;
    std::int32_t pid; // Kill only
};

enum class ReplyType : std::uint32_t {
    Ready = 1,
    Spawned = 2,
    SpawnFailed = 3,
    Exited = 4,
    Killed = 5,
};

struct Reply {
    ReplyType type;
    std::int32_t value;
};

} // namespace velm::guard_protocol
