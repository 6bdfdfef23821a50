// Installing a verified update package over the installed application folder: the steps the
// installer helper runs once the shell has ended, and what the shell checks before handing over.
#pragma once

#include "core/base/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

inline constexpr std::string_view k_update_installer_name = "velm-update-installer";

struct InstalledTree {
    std::filesystem::path app_dir; // the application folder holding the executables
    std::string version;           // from its manifest
};

// The folder of the running executable, when it is an installed application folder (it holds
// the manifest).
Result<InstalledTree> find_installed_tree();

// The regular files at the folder's top that their owner may run: the shells, the guard, the
// installer, a bundled runtime. A package must carry every one of them.
std::vector<std::string> installed_executables(const std::filesystem::path& app_dir);

// Whether the folder can be replaced: no package of the system's package manager owns it (seen
// from `system_root`; whoever runs the shell, root included) and a new folder can be made beside
// it and it can be renamed.
Result<void> check_tree_replaceable(const std::filesystem::path& app_dir,
                                    const std::filesystem::path& system_root = "/");

// How long a new version has to open its main window and say so before it counts as broken: a
// cold first start of the web engine on a slow, busy shop machine takes well under half of it.
inline constexpr std::chrono::seconds k_new_version_start_timeout{60};
// How long a new version must then stay up before the old folder goes: long enough for what a
// shell does in its first minute after the hand-over (the shop page's own scripts, the admin's
// server serving its first requests) to have run, short enough that a machine someone switches
// off soon after an update seldom falls back for nothing.
inline constexpr std::chrono::seconds k_new_version_probation{60};
// How long an installer waits for another install of the same folder to end.
inline constexpr std::chrono::minutes k_install_lock_wait{5};
// The status a shell that a service manager runs ends with when it hands over to the installer:
// the systemd units list it in RestartForceExitStatus= and the kiosk session's loop knows it, so
// the manager starts the shell again at once, and that start waits for the install and becomes
// the new version (update_handover.h).
inline constexpr int k_update_handover_exit_status = 75;

struct InstallRequest {
    std::uint32_t wait_pid = 0;    // the shell that hands over; ended before anything moves
    std::filesystem::path package; // verified already
    std::filesystem::path app_dir; // replaced as a whole
    std::string executable;        // started again from app_dir afterwards
    std::vector<std::string> args; // given to it
    std::chrono::milliseconds wait_timeout{60000};
    std::chrono::milliseconds start_timeout{k_new_version_start_timeout};
    std::chrono::milliseconds probation{k_new_version_probation};
    std::filesystem::path system_root = "/"; // where the package manager's lists are looked for
    // A service manager runs the shell and starts it again itself: the new version is that
    // start, handed over through the socket beside the folder, and after a failure the journal
    // is left for that start to tell the person. Nothing is started by the installer.
    bool managed = false;
};

std::vector<std::string> installer_arguments(const InstallRequest& request);
// Where a managed install waits for the manager's start of the new version; beside the folder.
std::filesystem::path handover_socket_path(const std::filesystem::path& app_dir);
Result<InstallRequest> parse_installer_arguments(const std::vector<std::string>& args);

// Takes the install lock, waits for the shell to end, finishes an install that was interrupted
// (install_journal.h), refuses a folder the package manager owns and a package that is not newer
// than the installed folder, unpacks it beside the folder, refuses it when it lacks an executable
// the installed folder has, puts it on the disk, swaps the two in one step and starts the new
// version; every step is in the journal first. The old folder is removed only once the new shell
// has said that it shows its page (start_watch.h) and has then stayed up for the probation time
// (or ended normally within it); a shell that ends first, abnormally within probation, or says
// nothing within the start timeout is killed and the folders are swapped back. On any failure
// the old folder stays (or is put back) and is started again with the failed version in its
// environment, so that it tells the person; the package is removed in every case.
Result<void> install_update(const InstallRequest& request);

// Removes a folder and everything in it, giving each folder's owner back the right to enter and
// change it first: a package may hold a folder of mode 0000, which would otherwise stay for
// good. Failures are ignored.
void remove_tree(const std::filesystem::path& dir);

} // namespace velm
