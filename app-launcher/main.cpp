// velm-launch: what every way of starting a shell runs first (the links in bin/, and through them
// the desktop entries, D-Bus activation, the user units and the kiosk session). It lives beside
// the application folder, not in it, so an update never replaces it: after a power cut during an
// update it finishes or undoes the install before any of the new version runs, which matters
// when that version cannot run at all (it hangs at start, a library is missing, its file is no
// program). Then it becomes the shell in its place, with the same arguments and process id, so a
// service manager's main process and notify rights stay with it.
//
// Started as <prefix>/lib/velm-launcher/velm-<role> (or through a link of that name), it runs
// <prefix>/lib/velm/velm-<role>.
#include "core/platform/known_folders.h"
#include "core/platform/start_report.h"
#include "core/update/install.h"
#include "core/update/install_journal.h"
#include "core/update/managed_start.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr std::string_view k_roles[] = {"velm-admin", "velm-client", "velm-tv"};

} // namespace

int main(int argc, char** argv) {
    if (argc < 1 || !argv[0])
        return 2;
    // Only the three shells' names: the launcher never runs anything the caller names.
    std::string_view name = argv[0];
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    bool known = false;
    for (std::string_view role : k_roles)
        known = known || role == name;
    if (!known) {
        std::fprintf(stderr, "velm-launch: start it as velm-admin, velm-client or velm-tv\n");
        return 2;
    }
    auto self = velm::executable_path();
    if (!self) {
        std::fprintf(stderr, "velm-launch: cannot find itself: %s\n", self.error().c_str());
        return 1;
    }
    const std::filesystem::path app_dir = self.value().parent_path().parent_path() / "velm";
    const std::filesystem::path shell = app_dir / name;

    // A shell the installer starts is the install's own; everything else finishes what an
    // interrupted install left, as the shell's own start would.
    const std::string ready_variable(velm::k_start_report_variable);
    const char* ready = std::getenv(ready_variable.c_str());
    if (!ready || !*ready) {
        std::optional<std::string> failed;
        if (velm::started_by_service_manager()) {
            // The manager's start during an install is the one that becomes the new version:
            // it reaches the installer's socket instead of waiting for the lock, and once the
            // new version is in place this process becomes it, so the manager watches it.
            auto started = velm::wait_for_install_as_managed_start(
                app_dir, velm::k_new_version_start_timeout + velm::k_new_version_probation +
                             std::chrono::seconds(30));
            if (!started) {
                std::fprintf(stderr, "velm: %s\n", started.error().c_str());
                return 1;
            }
            if (started.value().handover)
                setenv(ready_variable.c_str(), std::to_string(*started.value().handover).c_str(),
                       1);
            failed = started.value().finished.failed;
        } else {
            auto finished = velm::finish_interrupted_install(
                app_dir, velm::k_new_version_start_timeout + std::chrono::seconds(30));
            if (!finished) {
                std::fprintf(stderr, "velm: %s\n", finished.error().c_str());
                return 1;
            }
            failed = finished.value().failed;
        }
        // The shell tells the person which version did not go in.
        if (failed) {
            const std::string failed_variable(velm::k_failed_update_variable);
            setenv(failed_variable.c_str(), failed->c_str(), 1);
        }
    }
    // argv[0] too stays as it was given: whatever knows the shell by its command line (ps, a
    // technician's pgrep, a test) sees the same command as without the launcher.
    const std::string shell_text = shell.string();
    execv(shell_text.c_str(), argv);
    std::fprintf(stderr, "velm-launch: cannot start %s: %s\n", shell_text.c_str(),
                 std::strerror(errno));
    return 127;
}
