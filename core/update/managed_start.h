// A start of the shell that a service manager makes (its systemd unit, the kiosk session's loop)
// while an update is installed: the old shell handed over and ended with
// k_update_handover_exit_status, the manager started it again at once, and this start waits for
// the install and then becomes the new version, so that the manager keeps watching the shell
// that runs (update_handover.h). Main thread, at start.
#pragma once

#include "core/base/result.h"
#include "core/update/install_journal.h"

#include <chrono>
#include <filesystem>
#include <optional>

namespace velm {

// Whether a service manager that starts the shell again runs this process: systemd's notify
// socket, or the kiosk session's loop (which names its compositor in the environment).
bool started_by_service_manager();

struct ManagedStart {
    // The installer's connection: this start becomes the new version with it as its channel.
    std::optional<int> handover;
    // Else what finishing an interrupted install found.
    FinishedInstall finished;
};

// Nothing to do without a journal or a lock beside the folder. While an installer holds the
// lock this start waits (at most `wait`) for it to listen for the new version or to end; then it
// finishes what the installer left (a failed install's journal names the version for the box).
// Fails when the install still runs after the wait. Says on standard error what it waits for.
Result<ManagedStart> wait_for_install_as_managed_start(const std::filesystem::path& app_dir,
                                                       std::chrono::milliseconds wait);

} // namespace velm
