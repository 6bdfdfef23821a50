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

// The byte count handed to read_tail when server_output_tail answers with the end of the server's
// output log.
constexpr std::size_t k_tail_bytes = 2048;

// Wraps a result as a Value outcome with an empty error text; commands with nothing to return pass
// nullptr, which the page receives as JSON null.
CommandOutcome value(nlohmann::ordered_json result) {
    return {CommandOutcome::Kind::Value, std::move(result), {}};
}

// An Error outcome carries a null value and the plain text the page is shown.
CommandOutcome error(std::string text) {
    return {CommandOutcome::Kind::Error, nullptr, std::move(text)};
}

// Reads the file afresh on every call, so whatever save_config or follow_server last wrote is what
// the page sees.
CommandOutcome get_config(AppState& state) {
    return value(config_answer(state.role, load_config(state.identity())));
}

// What is announced now; the first call starts looking, so it may well answer nothing. The
// pinned server of the saved choice is kept in view however many others announce.
Result<std::vector<DiscoveredServer>> announced_servers(AppState& state,
                                                        const ShellConfig& config) {
    // The caller gets this error text as is, and discovered_servers_command turns it into
    // available false.
    if (!state.discovery)
        return Error{"service discovery is not available"};
    // A server is pinned only when both the saved identifier and key are present; a choice with an
    // identifier but no key browses with no pin.
    std::optional<PinnedServer> pinned;
    if (config.announced_server_id && config.announced_server_key)
        pinned = PinnedServer{*config.announced_server_id, *config.announced_server_key};
    // Each found service is ranked against the pin through found_service_rank.
    auto found =
        state.discovery->browse(k_shop_service_type, [&pinned](const FoundService& service) {
            return found_service_rank(service, pinned);
        });
    if (!found)
        return Error{found.error()};
    return discovered_servers(found.value(), resolves_local_names(), pinned);
}

// The pinned server's entry at the saved address, when it is announced there now.
std::optional<DiscoveredServer> pinned_entry(AppState& state, const ShellConfig& config) {
    // Without both a saved address and a key there is nothing to match, so typed or unsigned
    // choices never yield an entry and cost no browse.
    if (!config.server_url || !config.announced_server_key)
        return std::nullopt;
    auto servers = announced_servers(state, config);
    if (!servers)
        return std::nullopt;
    // Only a pinned entry at exactly the saved address counts, and the first one in the list is
    // returned.
    for (const DiscoveredServer& server : servers.value()) {
        if (server.pinned && server.url == *config.server_url)
            return server;
    }
    return std::nullopt;
}

CommandOutcome save_config(AppState& state, const nlohmann::json& args) {
    // Non-object arguments or a missing config key are refused before anything is parsed or read.
    if (!args.is_object() || !args.contains("config"))
        return error("invalid arguments for save_config: missing key `config`");
    auto config = config_from_json(args.at("config"));
    // The file forgives a broken identifier or key; a page that sends one has a fault worth
    // seeing.
    if (config && args.at("config").is_object()) {
        // When the page sent a non-null identifier that config_from_json left empty, the whole
        // save is refused rather than quietly dropping the choice.
        auto id = args.at("config").find("announcedServerId");
        if (id != args.at("config").end() && !id->is_null() && !config->announced_server_id)
            config.reset();
        auto key = args.at("config").find("announcedServerKey");
        // config is tested again because the identifier check above may already have reset it.
        if (config && key != args.at("config").end() && !key->is_null() &&
            !config->announced_server_key)
            config.reset();
    }
    if (!config)
        return error("invalid arguments for save_config: `config` must be an object whose "
                     "serverUrl is a string or null and whose serverLaunch is \"dev\", "
                     "\"bundled\" or null, and whose announcedServerId, if any, is an identifier "
                     "or null, and whose announcedServerKey, if any, is a key beside an "
                     "identifier or null");
    // The number seen is the shell's to keep, never the page's: the one of the announcement
    // chosen now, or what was kept for the same server and key.
    config->announced_server_seen.reset();
    // Seen starts from the stored number only when the same identifier and key were kept, so
    // choosing another server starts from nothing; a live pinned announcement may then raise it.
    // Example: stored 7 and entry 9 give 9; stored 7 and entry 5 keep 7; no match and entry 5 give
    // 5.
    if (config->announced_server_key) {
        ShellConfig stored = load_config(state.identity());
        if (stored.announced_server_id == config->announced_server_id &&
            stored.announced_server_key == config->announced_server_key)
            config->announced_server_seen = stored.announced_server_seen;
        // A failed browse or no announcement at the saved address leaves seen as set just above.
        if (auto entry = pinned_entry(state, *config))
            config->announced_server_seen =
                std::max(config->announced_server_seen.value_or(0), entry->sequence);
    }
    // Nothing is written before this point, so every refusal above leaves the file untouched.
    auto saved = save_config_file(state.identity(), *config);
    if (!saved)
        return error(saved.error());
    return value(nullptr);
}

CommandOutcome connect(AppState& state) {
    // Only the admin role runs its own server; start does nothing after its first call, so
    // repeated connects only answer null.
    if (state.role == Role::Admin)
        state.supervisor.start(
            SupervisorHost{&state.identity(), state.events, state.server_observer});
    return value(nullptr);
}

// {available, servers}: a shell without a discovery daemon lists nothing and says so once.
CommandOutcome discovered_servers_command(AppState& state) {
    // The admin role only ever talks to its own server.
    if (state.role == Role::Admin)
        return error(std::string(k_no_discovery));
    // The configuration is read afresh so the browse pins the currently saved server.
    auto servers = announced_servers(state, load_config(state.identity()));
    nlohmann::ordered_json answer;
    answer["available"] = servers.ok();
    answer["servers"] =
        servers ? discovered_servers_json(servers.value()) : nlohmann::ordered_json::array();
    // The failure is written to standard error once per state through discovery_said, while the
    // page gets available false on every call.
    if (!servers && !state.discovery_said) {
        state.discovery_said = true;
        std::fprintf(stderr, "velm: no shop servers can be found on the network: %s\n",
                     servers.error().c_str());
    }
    return value(std::move(answer));
}

// Moves a saved choice from the list to where its server is announced now. The page has
// checked that the shop server answers there; the shell checks that the address was chosen,
// not typed, and that an announcement signed by the pinned key, newer than any seen before,
// names that address.
CommandOutcome follow_server(AppState& state, const nlohmann::json& args) {
    if (state.role == Role::Admin)
        return error(std::string(k_no_discovery));
    auto url = args.is_object() ? args.find("serverUrl") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string())
        return error("invalid arguments for follow_server: `serverUrl` must be a string");
    const std::string& wanted = url->get_ref<const std::string&>();
    ShellConfig config = load_config(state.identity());
    // A typed address has no identifier, so it is never moved.
    if (!config.announced_server_id)
        return error("the saved server address was typed in, so it is kept");
    if (!config.announced_server_key)
        return error("the saved server was chosen before servers signed their announcements, so "
                     "it is kept; choose it from the list again to have it followed");
    auto servers = announced_servers(state, config);
    if (!servers)
        return error(servers.error());
    // With nothing seen yet the floor is 0, so any announcement with a sequence above 0 is newer.
    std::uint64_t seen = config.announced_server_seen.value_or(0);
    const DiscoveredServer* signed_there = nullptr;
    // Among pinned entries at the wanted address the highest sequence is kept, so an older
    // duplicate cannot mask a newer one.
    for (const DiscoveredServer& server : servers.value()) {
        if (server.pinned && server.url == wanted &&
            (!signed_there || server.sequence > signed_there->sequence))
            signed_there = &server;
    }
    if (!signed_there)
        return error("the saved server is not announced at that address under its key");
    // Refuses an announcement no newer than the last accepted one. Example: seen 4 and best 4 is
    // refused; best 5 is accepted and 5 is saved.
    if (signed_there->sequence <= seen)
        return error("the saved server's announcement at that address is older than one seen "
                     "before");
    // Empty when no address was saved, which then counts as a move.
    std::string before = config.server_url.value_or("");
    config.server_url = wanted;
    config.announced_server_seen = signed_there->sequence;
    // The new sequence is saved even when the address is unchanged, raising the floor for later
    // calls.
    if (auto saved = save_config_file(state.identity(), config); !saved)
        return error(saved.error());
    // The notice goes out only when the address really changed.
    if (before != wanted)
        std::fprintf(stderr,
                     "velm: the shop server moved from %s to %s; the new address is saved\n",
                     before.c_str(), wanted.c_str());
    return value(nullptr);
}

CommandOutcome server_status(AppState& state) {
    // Reports the supervisor's state name on every role; a role that never starts it reports
    // "not-started".
    return value(std::string(supervisor_state_name(state.supervisor.status().state)));
}

CommandOutcome save_diagnostics_command(AppState& state) {
    // Other roles report k_not_supervised instead of a supervisor state.
    std::string supervisor =
        state.role == Role::Admin
            ? std::string(supervisor_state_name(state.supervisor.status().state))
            : std::string(k_not_supervised);
    const ServiceManagerInfo& service = service_manager_info();
    // When the clock cannot be read, the restarts in the last hour are given as 0.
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
    // The output log belongs to the admin's supervised server only.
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
    // The milestones are those of the supervisor's current attempt.
    return value(milestones_json(state.supervisor.milestones()));
}

} // namespace

CommandOutcome dispatch_command(AppState& state, std::string_view name,
                                const nlohmann::json& args) {
    // Every command runs on the main thread, so AppState fields such as discovery_said need no
    // lock.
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
    // An unknown name returns the default outcome, Kind NotOurs, so the host refuses it in its own
    // words.
    return {};
}

} // namespace velm
