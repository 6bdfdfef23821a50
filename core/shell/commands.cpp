// Command dispatch: each command reads what it needs afresh and keeps no state
// of its own.
#include "core/shell/commands.h"

#include "core/base/thread_rules.h"
#include "core/identity/config.h"
#include "core/server/boot_milestones.h"
#include "core/server/diagnostics.h"
#include "core/server/output_log.h"
#include "core/shell/service_record.h"
#include "core/text/utc_time.h"

namespace velm {

namespace {

constexpr std::size_t k_tail_bytes = 2048;

CommandOutcome value(nlohmann::ordered_json result) {
    return {CommandOutcome::Kind::Value, std::move(result), {}};
}

CommandOutcome error(std::string text) {
    return {CommandOutcome::Kind::Error, nullptr, std::move(text)};
}

CommandOutcome get_config(AppState& state) {
    return value(config_answer(state.role, load_config(state.identity())));
}

CommandOutcome save_config(AppState& state, const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("config"))
        return error("invalid arguments for save_config: missing key `config`");
    auto config = config_from_json(args.at("config"));
    if (!config)
        return error("invalid arguments for save_config: `config` must be an object whose "
                     "serverUrl is a string or null and whose serverLaunch is \"dev\", "
                     "\"bundled\" or null");
    auto saved = save_config_file(state.identity(), *config);
    if (!saved)
        return error(saved.error());
    return value(nullptr);
}

CommandOutcome connect(AppState& state) {
    if (state.role == Role::Admin)
        state.supervisor.start(SupervisorHost{&state.identity(), state.events});
    return value(nullptr);
}

CommandOutcome server_status(AppState& state) {
    return value(std::string(supervisor_state_name(state.supervisor.status().state)));
}

CommandOutcome save_diagnostics_command(AppState& state) {
    std::string supervisor =
        state.role == Role::Admin
            ? std::string(supervisor_state_name(state.supervisor.status().state))
            : std::string(k_not_supervised);
    const ServiceManagerInfo& service = service_manager_info();
    auto now = unix_seconds_now();
    std::string manager = service_manager_text(
        service, now ? service_restarts_last_hour(state.identity(), service, *now) : 0);
    auto saved = save_diagnostics(state.identity(), state.role, supervisor,
                                  web_sandbox_report_text(state.web_sandbox), manager);
    if (!saved)
        return error(saved.error());
    return value(saved.value());
}

CommandOutcome server_output_tail(AppState& state) {
    if (state.role != Role::Admin)
        return error(std::string(k_no_server_output));
    auto path = output_log_path(state.identity());
    if (!path)
        return error(path.error());
    return value(read_tail(path.value(), k_tail_bytes));
}

CommandOutcome boot_milestones(AppState& state) {
    if (state.role != Role::Admin)
        return error(std::string(k_no_server_output));
    return value(milestones_json(state.supervisor.milestones()));
}

} // namespace

CommandOutcome dispatch_command(AppState& state, std::string_view name,
                                const nlohmann::json& args) {
    expect_main_thread();
    if (name == "get_config")
        return get_config(state);
    if (name == "save_config")
        return save_config(state, args);
    if (name == "connect")
        return connect(state);
    if (name == "server_status")
        return server_status(state);
    if (name == "save_diagnostics")
        return save_diagnostics_command(state);
    if (name == "server_output_tail")
        return server_output_tail(state);
    if (name == "boot_milestones")
        return boot_milestones(state);
    return {};
}

} // namespace velm
