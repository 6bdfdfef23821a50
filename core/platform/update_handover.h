// The update's hand-over when a service manager runs the shell (a systemd unit, the kiosk
// session's loop): the new version must be the manager's own process, so the installer cannot
// start it as its child. It listens on a socket beside the application folder instead (in a
// folder only the folder's owner can write, and only a peer of its own user is heard); the
// manager's start, which waits for the install, connects, becomes the new version with that
// connection as its start-report channel (start_report.h), and the installer watches the process
// through a pidfd taken while it is still connected.
#pragma once

#include "core/base/result.h"
#include "core/platform/start_watch.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The manager's start that the installer watches. One thread at a time.
class HandedOverStart {
public:
    HandedOverStart(HandedOverStart&& other) noexcept;
    HandedOverStart& operator=(HandedOverStart&& other) noexcept;
    HandedOverStart(const HandedOverStart&) = delete;
    HandedOverStart& operator=(const HandedOverStart&) = delete;
    // A process that runs on is left running.
    ~HandedOverStart();

    // Tells the waiting start that the new version is in place: it becomes it now. False when
    // it has gone.
    bool tell_go();
    // Ready once the word arrived on the channel, Ended when the process ended first.
    StartOutcome wait(std::chrono::milliseconds timeout);
    // Whether the process ended within `timeout`. Its status is its manager's to see, not ours.
    bool ended_within(std::chrono::milliseconds timeout);
    // Kills it (its manager then starts it again) and waits a few seconds at most for its end.
    void end();

private:
    friend class HandoverListener;
    HandedOverStart(int channel, int pidfd) : m_channel(channel), m_pidfd(pidfd) {}
    void release();
    int m_channel = -1;
    int m_pidfd = -1;
};

// The installer's side. Main thread of the installer.
class HandoverListener {
public:
    // Any stale entry at `path` is replaced.
    static Result<HandoverListener> listen(const std::filesystem::path& path);
    HandoverListener(HandoverListener&& other) noexcept;
    HandoverListener& operator=(HandoverListener&& other) noexcept;
    HandoverListener(const HandoverListener&) = delete;
    HandoverListener& operator=(const HandoverListener&) = delete;
    // Stops listening and removes the socket's entry.
    ~HandoverListener();

    // The first start of this user that connects within `timeout`; nothing when none did.
    std::optional<HandedOverStart> accept(std::chrono::milliseconds timeout);

private:
    HandoverListener(int fd, std::filesystem::path path) : m_fd(fd), m_path(std::move(path)) {}
    void release();
    int m_fd = -1;
    std::filesystem::path m_path;
};

// The waiting start's side: a connection to an installer listening at `path`, once the installer
// has said that the new version is in place, at descriptor 3 (whatever was there is replaced)
// and open across an exec (and only that: the caller execs at once). Nothing when nobody listens
// there or the installer gave up before the swap.
inline constexpr std::string_view k_handover_go_word = "go\n";
std::optional<int> connect_to_handover(const std::filesystem::path& path);

// Runs a program with the shell's environment and waits up to `timeout` for its end: true when
// it ended with status 0. Its standard streams go to /dev/null.
bool run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout);

} // namespace velm
