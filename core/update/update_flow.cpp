// The update flow: boxes, progress window and the hand-over, over the Host interface.
#include "core/update/update_flow.h"

#include "core/base/thread_rules.h"
#include "core/base/worker_thread.h"
#include "core/identity/app_identity.h"
#include "core/platform/start_report.h"
#include "core/update/updater.h"
#include "core/update/version.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

namespace velm {

namespace {

// True while a flow's worker runs; it is the only thing that keeps a second flow from starting in
// this process.
std::atomic<bool> g_busy{false};

// The window has a fixed size, is centred and always on top, and has no menu bar. The parent label
// makes it a dialog of the window whose menu started the check.
WindowOptions progress_window_options(Host& host, std::string_view parent) {
    WindowOptions options{
        .label = std::string(k_update_progress_label),
        .url = host.shell_page_url("/update-progress.html"),
        .title = "Downloading update\u2026",
        .width = 360,
        .height = 150,
        .position = std::nullopt,
        .init_scripts = {},
        // No bar at all, rather than the application menu removed once shown.
        .menu = Menu{},
        .centered = true,
        .resizable = false,
        .minimizable = false,
        .always_on_top = true,
        .on_new_window = {},
    };
    options.parent = std::string(parent);
    return options;
}

} // namespace

std::string up_to_date_text(std::string_view current_version) {
    return "You're up to date. (v" + std::string(current_version) + ")";
}

std::string update_offer_text(std::string_view offered_version, std::string_view current_version) {
    return "Update available: v" + std::string(offered_version) + "\r\nInstalled: v" +
           std::string(current_version) +
           "\n\nThe app will close, install, and reopen itself. If it does not reopen on its own, "
           "start it again.";
}

std::string update_managed_text(std::string_view offered_version,
                                std::string_view current_version) {
    return "Update available: v" + std::string(offered_version) + "\r\nInstalled: v" +
           std::string(current_version) +
           "\n\nThis installation is updated through the system's package manager.";
}

std::string update_not_installed_text(std::string_view failed_version,
                                      std::string_view current_version) {
    // A failed version that does not parse as a semantic version is left out: "2.1.0" gives "The
    // update to v2.1.0 could not be installed…", anything unreadable gives "The update could not
    // be installed…".
    std::string update = parse_semver(failed_version)
                             ? "The update to v" + std::string(failed_version)
                             : std::string("The update");
    return update + " could not be installed. Version v" + std::string(current_version) +
           " was started again. Contact Velm support.";
}

void report_failed_update(Host& host, Role role) {
    // There is nothing to report unless take_failed_update yields a version.
    auto failed = take_failed_update();
    if (!failed)
        return;
    std::string text = update_not_installed_text(*failed, app_identity(role).version);
    try {
        // The box runs on a detached thread so setup does not wait for it to close. The thread
        // holds host by reference, which is why the host must outlive it.
        std::thread([&host, text] { host.message_box(MessageKind::Error, text); }).detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "velm: %s\n", text.c_str());
    }
}

void check_for_updates(Host& host, Role role, Supervisor supervisor, UpdateFlowOptions options) {
    expect_main_thread();
    // exchange returns the old value, so only the call that turns false into true goes on; a
    // second click while a flow runs returns at once.
    if (g_busy.exchange(true, std::memory_order_acq_rel))
        return;
    // The worker clears the flag itself after the flow returns or throws a std::exception.
    auto started = start_worker_thread([&host, role, supervisor, options = std::move(options)] {
        try {
            run_update_flow(host, role, supervisor, options);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "velm: the update flow failed: %s\n", error.what());
        }
        g_busy.store(false, std::memory_order_release);
    });
    // No thread, no flow: the next click may try again.
    if (!started)
        g_busy.store(false, std::memory_order_release);
}

bool update_flow_running() {
    return g_busy.load(std::memory_order_acquire);
}

void run_update_flow(Host& host, Role role, Supervisor supervisor,
                     const UpdateFlowOptions& options) {
    expect_worker_thread();
    const std::string current(app_identity(role).version);
    UpdateFacilitySetup setup{
        .role = role,
        .current_version = current,
        .before_exit = {},
        .exit_shell = [&host] { host.quit(); },
    };
    // Only the hand-over stops the local server; no other outcome touches it.
    if (role == Role::Admin)
        setup.before_exit = [supervisor]() mutable { supervisor.stop(); };
    // Options can inject a facility; otherwise make_update_facility builds the network one.
    const UpdateFacilityFactory& make =
        options.make_facility ? options.make_facility : UpdateFacilityFactory(make_update_facility);
    auto facility = make(std::move(setup));
    // A facility that could not be made is handled like a failed check and shows the same warning.
    Result<std::optional<UpdateOffer>> checked =
        facility ? facility.value()->check()
                 : Result<std::optional<UpdateOffer>>(Error{facility.error()});
    if (!checked) {
        host.message_box_over(options.parent_window, MessageKind::Warning,
                              k_update_failed_check_text);
        return;
    }
    // An empty offer means nothing newer was found, so the person is told the app is up to date.
    if (!checked.value()) {
        host.message_box_over(options.parent_window, MessageKind::Info, up_to_date_text(current));
        return;
    }
    const UpdateOffer& offer = *checked.value();
    // Where the installation cannot be replaced, the offer is only reported, with no question and
    // no download.
    if (!facility.value()->can_replace_installation()) {
        host.message_box_over(options.parent_window, MessageKind::Info,
                              update_managed_text(offer.version, current));
        return;
    }
    // Any answer other than a confirmation ends the flow with nothing changed.
    if (host.ask(options.parent_window, update_offer_text(offer.version, current),
                 k_update_install_now, k_update_later) != MessageChoice::Confirmed)
        return;

    // The download goes ahead even when the window cannot be made; has_window then only suppresses
    // the progress texts.
    bool has_window = host.create_window(progress_window_options(host, options.parent_window)).ok();

    DownloadProgress progress;
    std::function<ProgressClock::time_point()> now = options.clock;
    if (!now)
        now = [] { return ProgressClock::now(); };
    // Runs on this worker thread for each chunk. The script's result is ignored, so a closed
    // window does not stop the download.
    auto on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
        if (auto text = progress.on_chunk(length, total, now(), has_window))
            (void)host.run_script(k_update_progress_label, progress_script(*text));
    };
    // On success the window is left open, since the shell is already ending.
    if (facility.value()->download_and_install(offer, on_chunk))
        return; // the shell is ending; the installer reopens it
    // On failure, the window is closed first if one was made, then the error box is shown.
    if (has_window)
        (void)host.close_window(k_update_progress_label);
    host.message_box_over(options.parent_window, MessageKind::Error, k_update_failed_install_text);
}

} // namespace velm
