// The update flow behind "Check for Updates...": check, offer, download with a progress window,
// and the hand-over to the installer, with a message box for every outcome but the last.
#pragma once

#include "core/base/result.h"
#include "core/identity/role.h"
#include "core/server/supervisor.h"
#include "core/shell/host.h"
#include "core/update/answer.h"
#include "core/update/progress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

inline constexpr std::string_view k_update_progress_label = "update-progress";
inline constexpr std::string_view k_update_failed_check_text =
    "Could not reach the update server. Check the internet connection and try again. Contact "
    "Velm support.";
inline constexpr std::string_view k_update_failed_install_text =
    "The update could not be downloaded or verified. No changes were made. Contact Velm support.";
inline constexpr std::string_view k_update_install_now = "Install now";
inline constexpr std::string_view k_update_later = "Later";

// "You're up to date. (v2.0.0)".
std::string up_to_date_text(std::string_view current_version);
// The offer, with its CR LF and two LFs.
std::string update_offer_text(std::string_view offered_version, std::string_view current_version);
// The same news where the system's package manager keeps the installation: nothing to install
// from here.
std::string update_managed_text(std::string_view offered_version, std::string_view current_version);
// Shown once by the old version that the installer started again after a failed update; the
// failed version is named when it reads as one.
std::string update_not_installed_text(std::string_view failed_version,
                                      std::string_view current_version);

// Body pieces of the package as they arrive, with the announced total when there is one.
using UpdateChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t>)>;

// The update facility as the flow sees it. Called from the flow's worker thread only.
class UpdateFacility {
public:
    virtual ~UpdateFacility() = default;
    // Nothing when the offered version is not newer than the running one. Every failure
    // (network, status, answer, platform entry, key or signature text) is an error.
    virtual Result<std::optional<UpdateOffer>> check() = 0;
    // False where this user cannot replace the installed application folder: an install that
    // the system's package manager keeps (under /usr), which the flow then only reports on.
    virtual bool can_replace_installation() = 0;
    // Downloads and verifies the package, then hands over to the installer: on success the
    // before-exit step has run and the shell is ending.
    virtual Result<void> download_and_install(const UpdateOffer& offer,
                                              const UpdateChunkCallback& on_chunk) = 0;
};

struct UpdateFacilitySetup {
    Role role;
    std::string current_version;
    // Runs just before the hand-over; admin: the supervisor's stop.
    std::function<void()> before_exit;
    // Ends the shell once the installer has it.
    std::function<void()> exit_shell;
};

using UpdateFacilityFactory =
    std::function<Result<std::unique_ptr<UpdateFacility>>(UpdateFacilitySetup setup)>;

struct UpdateFlowOptions {
    // Empty: the real facility (HTTPS, minisign, the installer helper).
    UpdateFacilityFactory make_facility;
    // Empty: the steady clock.
    std::function<ProgressClock::time_point()> clock;
    // The window whose menu started the check: every box of the flow and its progress window
    // are that window's dialogs.
    std::string parent_window = "main";
};

// Main thread (the menu handler): starts the flow on a worker thread of its own unless one runs
// already, in which case the request is dropped. Returns at once. The host must outlive the
// worker, which holds it until the flow ends.
void check_for_updates(Host& host, Role role, Supervisor supervisor,
                       UpdateFlowOptions options = {});

// Whether a flow is running in this process.
bool update_flow_running();

// The whole flow, on the calling worker thread: it waits for every box and for the download.
void run_update_flow(Host& host, Role role, Supervisor supervisor,
                     const UpdateFlowOptions& options = {});

// Setup step, once the main window exists: when the installer started this shell again after a
// failed update, tells the person so in a box, on a worker thread of its own. The host must
// outlive that worker.
void report_failed_update(Host& host, Role role);

} // namespace velm
