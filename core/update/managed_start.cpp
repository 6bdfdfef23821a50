// The managed start's wait: the lock when it is free, else the installer's socket.
#include "core/update/managed_start.h"

#include "core/platform/durable_files.h"
#include "core/platform/service_notify.h"
#include "core/platform/update_handover.h"
#include "core/update/install.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace velm {

// True when service_manager_info() reports a manager, or when VELM_KIOSK_COMPOSITOR is set to
// anything non-empty; an empty value counts as unset.
bool started_by_service_manager() {
    const char* kiosk = std::getenv("VELM_KIOSK_COMPOSITOR");
    return service_manager_info().managed || (kiosk && *kiosk);
}

Result<ManagedStart> wait_for_install_as_managed_start(const std::filesystem::path& app_dir,
                                                       std::chrono::milliseconds wait) {
    // Shared by both looks; a look that fails counts as nothing there, so this start goes on as
    // usual.
    std::error_code error;
    // The usual start: a look at two names that are not there.
    if (!std::filesystem::exists(std::filesystem::symlink_status(journal_path(app_dir), error)) &&
        !std::filesystem::exists(
            std::filesystem::symlink_status(install_lock_path(app_dir), error)))
        return ManagedStart{};
    // Done before the first try for the lock, because a folder, pipe or link at the lock's place
    // would make every try fail.
    if (auto aside = set_aside_odd_install_entries(app_dir); !aside)
        return Error{aside.error()};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool said = false;
    for (;;) {
        // Retried each round: a free lock means no installer runs, and whatever it left is
        // finished under that lock.
        auto lock = InstallLock::try_take(install_lock_path(app_dir));
        if (!lock)
            return Error{"the install lock cannot be taken: " + lock.error()};
        if (lock.value()) {
            // What a stopped installer left of its socket.
            std::filesystem::remove(handover_socket_path(app_dir), error);
            auto finished = finish_install(app_dir);
            // The lock goes whether finishing worked or not, so a failed finish does not block the
            // next start.
            lock.value()->remove();
            if (!finished)
                return Error{finished.error()};
            return ManagedStart{.handover = std::nullopt, .finished = finished.value()};
        }
        // While the installer still works, nothing listens there and the loop waits; once a
        // connection is made, the installer holds the lock and this start becomes the new version
        // through it.
        if (auto channel = connect_to_handover(handover_socket_path(app_dir)))
            return ManagedStart{.handover = *channel, .finished = {}};
        // Checked only after a try for the lock and a connect, so a wait of zero still makes one
        // try of each.
        if (std::chrono::steady_clock::now() >= deadline)
            return Error{"an update is being installed; start again once it is done"};
        if (!said) {
            std::fprintf(stderr, "velm: an update is being installed; this start waits for it\n");
            said = true;
        }
        // One round every 100 ms: a wait of 5 s makes about 50 tries of the lock and the socket.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace velm
