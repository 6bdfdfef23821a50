// Command dispatch: each command reads what it needs afresh and keeps no state
// of its own.
#include "core/shell/commands.h"

#include "core/base/thread_rules.h"
#include "core/identity/config.h"
#include "core/server/boot_milestones.h"
#include "core/server/diagnostics.h"
#include "core/server/output_log.h"
#include "core/server/server_announcement.h"
#include "core/shell/discovered_servers.h"
#include "core/shell/service_record.h"
#include "core/text/utc_time.h"

#include <algorithm>
#include <cstdio>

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
    // The file forgives a broken identifier; a page that sends one has a fault worth seeing.
    if (config && args.at("config").is_object()) {
        auto id = args.at("config").find("announcedServerId");
        if (id != args.at("config").end() && !id->is_null() && !config->announced_server_id)
            config.reset();
    }
    if (!config)
        return error("invalid arguments for save_config: `config` must be an object whose "
                     "serverUrl is a string or null and whose serverLaunch is \"dev\", "
                     "\"bundled\" or null, and whose announcedServerId, if any, is an identifier "
                     "or null");
    auto saved = save_config_file(state.identity(), *config);
    if (!saved)
        return error(saved.error());
    return value(nullptr);
}

CommandOutcome connect(AppState& state) {
    if (state.role == Role::Admin)
        state.supervisor.start(
            SupervisorHost{&state.identity(), state.events, state.server_observer});
    return value(nullptr);
}

// What is announced now; the first call starts looking, so it may well answer nothing.
Result<std::vector<DiscoveredServer>> announced_servers(AppState& state) {
    if (!state.discovery)
        return Error{"service discovery is not available"};
    auto found = state.discovery->browse(k_shop_service_type);
    if (!found)
        return Error{found.error()};
    return discovered_servers(found.value(), resolves_local_names());
}

// {available, servers}: a shell without a discovery daemon lists nothing and says so once.
CommandOutcome discovered_servers_command(AppState& state) {
    if (state.role == Role::Admin)
        return error(std::string(k_no_discovery));
    auto servers = announced_servers(state);
    nlohmann::ordered_json answer;
    answer["available"] = servers.ok();
    answer["servers"] =
        servers ? discovered_servers_json(servers.value()) : nlohmann::ordered_json::array();
    if (!servers && !state.discovery_said) {
        state.discovery_said = true;
        std::fprintf(stderr, "velm: no shop servers can be found on the network: %s\n",
                     servers.error().c_str());
    }
    return value(std::move(answer));
}

// Moves a saved choice from the list to where its server is announced now. The page has
// checked that the shop server answers there; the shell checks that the address was chosen,
// not typed, and that the server with the saved identifier is announced at the new one.
CommandOutcome follow_server(AppState& state, const nlohmann::json& args) {
    if (state.role == Role::Admin)
        return error(std::string(k_no_discovery));
    auto url = args.is_object() ? args.find("serverUrl") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string())
        return error("invalid arguments for follow_server: `serverUrl` must be a string");
    const std::string& wanted = url->get_ref<const std::string&>();
    ShellConfig config = load_config(state.identity());
    if (!config.announced_server_id)
        return error("the saved server address was typed in, so it is kept");
    auto servers = announced_servers(state);
    if (!servers)
        return error(servers.error());
    bool announced = std::any_of(servers.value().begin(), servers.value().end(), [&](auto& s) {
        return s.url == wanted && s.id == config.announced_server_id;
    });
    if (!announced)
        return error("the saved server is not announced at that address");
    if (config.server_url == wanted)
        return value(nullptr);
    std::string before = config.server_url.value_or("");
    config.server_url = wanted;
    if (auto saved = save_config_file(state.identity(), config); !saved)
        return error(saved.error());
    std::fprintf(stderr, "velm: the shop server moved from %s to %s; the new address is saved\n",
                 before.c_str(), wanted.c_str());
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
    if (name == "discovered_servers")
        return discovered_servers_command(state);
    if (name == "follow_server")
        return follow_server(state, args);
    return {};
}

} // namespace velm
