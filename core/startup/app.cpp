// The shared start-up: AppState, the host's hooks in their order, the setup step, the exit hook.
#include "core/startup/app.h"

#include "core/base/thread_rules.h"
#include "core/platform/known_folders.h"
#include "core/platform/start_report.h"
#include "core/server/launch_plan.h"
#include "core/ui/downloads.h"
#include "core/ui/full_screen.h"
#include "core/ui/menu_commands.h"
#include "core/ui/menus.h"
#include "core/ui/navigation_policy.h"
#include "core/ui/new_window.h"
#include "core/update/update_flow.h"
#include "core/update/updater.h"

#include <filesystem>
#include <memory>
#include <system_error>

namespace velm {

int run(Role role, HostBuilder& builder) {
    expect_main_thread();
    // Before anything is started that could inherit what the installer handed over.
    adopt_start_report();
    auto state = std::make_shared<AppState>(AppState{
        .role = role,
        .supervisor = Supervisor{},
        .events = builder.event_sink(),
    });
    // First, so that a second copy ends before anything else of it exists.
    builder.set_single_instance([](Host& host) { on_second_instance(host); });
    if (role == Role::Tv)
        builder.set_key_handler([](Host& host, ShellKey key) { on_shell_key(host, key); });
    builder.set_command_handler([state](std::string_view name, const nlohmann::json& args) {
        // The bootstrap page's first call: the main window shows, its page runs and reaches the
        // shell. That is what a new version must show before the installer drops the old one.
        if (name == "get_config")
            send_start_report();
        return dispatch_command(*state, name, args);
    });
    builder.set_setup([state](Host& host) { return setup_shell(*state, host); });
    builder.set_document_policy(handover_policy(state));
    builder.set_menu_handler([state](Host& host, std::string_view window, std::string_view id) {
        // The update flow needs the supervisor: the admin's server stops before the installer.
        if (id == k_check_updates)
            check_for_updates(host, state->role, state->supervisor,
                              UpdateFlowOptions{.parent_window = std::string(window)});
        else
            on_menu_event(state->role, host, id);
    });
    // Ending the server's tree here means it never outlives the shell's window.
    builder.set_exit_hook([state](Host&) { state->supervisor.stop(); });
    return builder.run();
}

Result<void> setup_shell(AppState& state, Host& host) {
    expect_main_thread();
    const AppIdentity& identity = state.identity();
    state.web_sandbox = host.web_sandbox();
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
    report_failed_update(host, state.role);
    return {};
}

void on_second_instance(Host& host) {
    expect_main_thread();
    (void)host.focus_window("main");
}

} // namespace velm
