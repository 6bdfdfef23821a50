// The shared start-up: AppState, the host's hooks in their order, the setup step, the exit hook.
#include "core/startup/app.h"

#include "core/base/thread_rules.h"
#include "core/platform/detached_process.h"
#include "core/platform/known_folders.h"
#include "core/platform/service_notify.h"
#include "core/platform/start_report.h"
#include "core/platform/start_watch.h"
#include "core/server/health_check.h"
#include "core/server/launch_plan.h"
#include "core/server/server_announcement.h"
#include "core/server/server_gate.h"
#include "core/shell/service_record.h"
#include "core/ui/downloads.h"
#include "core/ui/full_screen.h"
#include "core/ui/menu_commands.h"
#include "core/ui/menus.h"
#include "core/ui/new_window.h"
#include "core/ui/tv_window.h"
#include "core/update/install.h"
#include "core/update/install_journal.h"
#include "core/update/managed_start.h"
#include "core/update/update_flow.h"
#include "core/update/updater.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <system_error>

namespace velm {

namespace {

// Whether the file at the folder's place is another one than this process runs: an install
// finished or undone while this start waited.
bool runs_another_file(const std::filesystem::path& installed) {
    struct stat running {
    }, there{};
    if (stat("/proc/self/exe", &running) != 0 || stat(installed.c_str(), &there) != 0)
        return false;
    return running.st_dev != there.st_dev || running.st_ino != there.st_ino;
}

// A start that a service manager made while an update was installed; -1 to go on.
int finish_install_at_managed_start(const std::filesystem::path& app_dir,
                                    const std::filesystem::path& executable) {
    auto started = wait_for_install_as_managed_start(
        app_dir, k_new_version_start_timeout + k_new_version_probation + std::chrono::seconds(30));
    if (!started) {
        std::fprintf(stderr, "velm: %s\n", started.error().c_str());
        return 1;
    }
    const std::filesystem::path installed = app_dir / executable.filename();
    EnvAdditions env;
    if (started.value().handover) {
        // The new version is this process from here on, watched by the installer.
        env.emplace_back(std::string(k_start_report_variable),
                         std::to_string(*started.value().handover));
    } else {
        const std::optional<std::string>& failed = started.value().finished.failed;
        if (!runs_another_file(installed)) {
            if (failed)
                note_failed_update(*failed);
            return -1;
        }
        if (failed)
            env.emplace_back(std::string(k_failed_update_variable), *failed);
    }
    auto replaced = replace_process_with(installed, current_process_arguments(), env);
    std::fprintf(stderr, "velm: %s could not be started: %s\n", installed.c_str(),
                 replaced.error().c_str());
    return 1;
}

// The probe of the admin's server. Tests set VELM_TEST_LIVENESS_MS to pace it (and limit each
// request) in milliseconds, so that a hang is found in seconds.
LivenessOptions admin_liveness() {
    const char* knob = std::getenv("VELM_TEST_LIVENESS_MS");
    int pace_ms = knob ? std::atoi(knob) : 0;
    if (pace_ms < 100)
        return liveness_of(std::string(k_admin_server_url));
    auto pace = std::chrono::milliseconds(pace_ms);
    LivenessOptions options = liveness_of(std::string(k_admin_server_url), pace);
    options.interval = pace;
    return options;
}

} // namespace

int run(Role role, HostBuilder& builder) {
    expect_main_thread();
    // Before anything is started that could inherit what the installer handed over.
    adopt_start_report();
    // Before this shell can take the single-instance place: an install that runs keeps it for
    // its new version, and one that was stopped is finished first.
    if (!has_start_report_channel()) {
        if (int ended = finish_install_at_start(); ended >= 0)
            return ended;
    }
    // Before the display opens: the unit starts the shell again at once, a crash loop waits here.
    pause_after_early_ends(app_identity(role), service_manager_info());
    // A server that stops answering is ended and started again, as after a crash.
    SupervisorOptions supervision;
    supervision.liveness = admin_liveness();
    Supervisor supervisor(std::move(supervision));
    // Only the admin's windows reach a server that another local user's program could take the
    // place of; its gate hears the supervisor's status first.
    std::shared_ptr<ServerGate> gate;
    std::shared_ptr<EventSink> events = builder.event_sink();
    if (role == Role::Admin) {
        gate = ServerGate::for_supervisor(supervisor, events);
        events = gate->hearing_status(events);
    }
    auto state = std::make_shared<AppState>(AppState{
        .role = role,
        .supervisor = supervisor,
        .events = events,
    });
    // Connects to the discovery daemon only at its first use.
    state->discovery = make_system_service_discovery();
    if (role == Role::Admin)
        state->server_observer = ServerAnnouncer::for_admin(state->discovery, state->identity());
    // First, so that a second copy ends before anything else of it exists.
    builder.set_single_instance([](Host& host) { on_second_instance(host); });
    if (role == Role::Tv)
        builder.set_key_handler([](Host& host, ShellKey key) { on_shell_key(host, key); });
    builder.set_command_handler([state](std::string_view name, const nlohmann::json& args) {
        // The bootstrap page's first call: the main window shows, its page runs and reaches the
        // shell, which is what a service manager waits for.
        // It is also what proves a new version to its installer: the shell works, whether or
        // not the shop's server answers yet.
        if (name == "get_config") {
            notify_service_ready();
            send_start_report();
        }
        return dispatch_command(*state, name, args);
    });
    builder.set_setup([state](Host& host) { return setup_shell(*state, host); });
    if (gate)
        builder.set_server_gate(gate);
    builder.set_menu_handler([state](Host& host, std::string_view window, std::string_view id) {
        // The update flow needs the supervisor: the admin's server stops before the installer.
        if (id == k_check_updates)
            check_for_updates(host, state->role, state->supervisor,
                              UpdateFlowOptions{.parent_window = std::string(window)});
        else
            on_menu_event(state->role, host, id);
    });
    // Ending the server's tree here means it never outlives the shell's window.
    builder.set_exit_hook([state](Host&) {
        state->supervisor.stop();
        record_service_end(state->identity(), service_manager_info());
    });
    int status = builder.run();
    // The manager starts the shell again at once, and that start becomes the new version.
    return update_handed_over_to_manager() ? k_update_handover_exit_status : status;
}

Result<void> setup_shell(AppState& state, Host& host) {
    expect_main_thread();
    const AppIdentity& identity = state.identity();
    state.web_sandbox = host.web_sandbox();
    // Here, past the single-instance guard: a copy that only knocked was never started.
    record_service_start(identity, service_manager_info());
    // Before the main window, so that it shows the menu from its first frame.
    if (auto installed = host.set_application_menu(build_menu(state.role)); !installed)
        return installed;
    if (state.role == Role::Admin) {
        start_menu_state_watcher(host);
        // The resource directory cannot fail on a running executable; an empty one still
        // resolves a plan that then fails to start and says so in the log.
        auto resources = host.resource_dir();
        std::filesystem::path dir = resources ? resources.value() : std::filesystem::path{};
        state.supervisor.set_plan(resolve_launch_plan(identity, dir));
    }
    // Every role stages downloads; what a killed shell left there is of no use to anyone.
    clean_download_staging(identity);
    // Likewise a package whose download a killed shell left behind.
    clean_update_staging(identity);
    if (state.role == Role::Tv)
        register_tv_shortcuts(host);

    MainWindowSpec window = main_window_spec(state.role);
    WindowOptions options{
        .label = "main",
        .url = host.shell_page_url("/"),
        .title = std::string(window.title),
        .width = window.width,
        .height = window.height,
        .position = std::nullopt,
        .init_scripts = {},
        .menu = std::nullopt,
        .on_new_window = {},
    };
    if (auto script = shell_identity_script(identity, state.role))
        options.init_scripts.push_back(std::move(*script));
    if (state.role == Role::Admin) {
        options.on_new_window = [&identity, pace = std::make_shared<TvRequestPace>()](
                                    Host& host, const NewWindowRequest& request) {
            on_new_window_request(host, identity, request, *pace);
        };
    }
    if (auto created = host.create_window(options); !created)
        return created;
    // A display alone on its screen shows its page in full screen from the start, as F11
    // would, Escape included. The client keeps its menu bar: "Change Server..." is on it.
    if (state.role == Role::Tv && host.kiosk())
        toggle_main_fullscreen(host);
    report_failed_update(host, state.role);
    return {};
}

int finish_install_at_start() {
    expect_main_thread();
    auto tree = find_installed_tree();
    auto executable = executable_path();
    if (!tree || !executable)
        return -1; // not an installed folder: nothing installs over it
    if (started_by_service_manager())
        return finish_install_at_managed_start(tree.value().app_dir, executable.value());
    auto finished = finish_interrupted_install(tree.value().app_dir, k_new_version_start_timeout +
                                                                         std::chrono::seconds(30));
    if (!finished) {
        std::fprintf(stderr, "velm: %s\n", finished.error().c_str());
        return 1;
    }
    if (!finished.value().failed)
        return -1;
    const std::string& failed = *finished.value().failed;
    if (finished.value().swapped_back) {
        // This process runs the version that was just taken out: the one now in place starts
        // instead, and tells the person.
        auto replaced = replace_process_with(tree.value().app_dir / executable.value().filename(),
                                             current_process_arguments(),
                                             {{std::string(k_failed_update_variable), failed}});
        std::fprintf(stderr, "velm: the version put back could not be started: %s\n",
                     replaced.error().c_str());
    }
    note_failed_update(failed);
    return -1;
}

void on_second_instance(Host& host) {
    expect_main_thread();
    (void)host.focus_window("main");
}

} // namespace velm
