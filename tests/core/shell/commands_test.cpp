// The seven commands through the dispatcher, per role, against real files and a
// real server.
#include "core/shell/commands.h"

#include "core/identity/config.h"
#include "core/server/output_log.h"
#include "tests/core/test_support.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace velm {
namespace {

using json = nlohmann::json;
using Kind = CommandOutcome::Kind;
using test::IsolatedHome;
using test::read_file;
using test::write_file;

// One row of a command table: the command name, its arguments, the expected outcome kind, and the
// expected text. The value is compared as dumped JSON text, so key order and spacing must match
// exactly.
struct Expect {
    const char* command;
    json args;
    Kind kind;
    // This is compared with value.dump() when the kind is Value and with the error text when it is
    // Error. It is not read at all for NotOurs.
    const char* dumped; // the value as JSON text, or the error text
};

// The context string names the role, the command and the dumped arguments, so a failing row can be
// identified. ASSERT_EQ only returns from this helper, so the calling loop goes on to the next row
// after a kind mismatch.
void check(AppState& state, const Expect& e) {
    auto outcome = dispatch_command(state, e.command, e.args);
    std::string context =
        std::string(role_wire_name(state.role)) + " " + e.command + " " + e.args.dump();
    ASSERT_EQ(outcome.kind, e.kind) << context << " -> " << outcome.error;
    if (e.kind == Kind::Value) {
        EXPECT_EQ(outcome.value.dump(), e.dumped) << context;
    } else if (e.kind == Kind::Error) {
        EXPECT_EQ(outcome.error, e.dumped) << context;
    }
}

// Admin has no connect row, so the NotStarted check after the loop covers every role without any
// row having asked for a start.
TEST(Commands, EachRoleAnswersItsOwnRules) {
    const json none = json::object();
    // Client and TV refuse both server_output_tail and boot_milestones with this one text.
    const char* refused = "no server output on this role";
    struct RoleCase {
        Role role;
        std::vector<Expect> expects;
    };
    const RoleCase cases[] = {
        {Role::Admin,
         {{"get_config", none, Kind::Value,
           R"({"role":"admin","serverUrl":null,"serverLaunch":null})"},
          {"server_status", none, Kind::Value, R"("not-started")"},
          {"server_output_tail", none, Kind::Value, R"("")"},
          {"boot_milestones", none, Kind::Value, "[]"}}},
        {Role::Client,
         {{"get_config", none, Kind::Value,
           R"({"role":"client","serverUrl":null,"serverLaunch":null})"},
          {"connect", none, Kind::Value, "null"},
          {"server_status", none, Kind::Value, R"("not-started")"},
          {"server_output_tail", none, Kind::Error, refused},
          {"boot_milestones", none, Kind::Error, refused}}},
        {Role::Tv,
         {{"get_config", none, Kind::Value,
           R"({"role":"tv","serverUrl":null,"serverLaunch":null})"},
          {"connect", none, Kind::Value, "null"},
          {"server_status", none, Kind::Value, R"("not-started")"},
          {"server_output_tail", none, Kind::Error, refused},
          {"boot_milestones", none, Kind::Error, refused}}},
    };
    for (const auto& c : cases) {
        // Each role gets a fresh home with no config file, which is why every get_config answers
        // serverUrl and serverLaunch as null.
        IsolatedHome home;
        AppState state{c.role, Supervisor{}, nullptr};
        for (const auto& e : c.expects)
            check(state, e);
        // Nothing was started on client and TV, and no log appeared anywhere.
        EXPECT_EQ(state.supervisor.status().state, SupervisorState::NotStarted);
        // Admin answered server_output_tail with "" and boot_milestones with [], yet the data
        // folder still does not exist. Reading with no log present must not create one.
        EXPECT_FALSE(std::filesystem::exists(home.data()));
    }
}

// Differences in case, a trailing space or newline, camelCase, an empty name, an added suffix, and
// a name outside the seven all give NotOurs. None of them gives an Error.
TEST(Commands, NamesMatchExactlyOrAreNotOurs) {
    IsolatedHome home;
    AppState state{Role::Tv, Supervisor{}, nullptr};
    for (const char* name : {"Get_config", "get_config ", "getConfig", "", "open_tv_window",
                             "save_config\n", "boot_milestones2"}) {
        EXPECT_EQ(dispatch_command(state, name, json::object()).kind, Kind::NotOurs) << name;
    }
}

TEST(Commands, SaveConfigWritesWholeRecordsAndRefusesMalformedOnes) {
    IsolatedHome home;
    AppState state{Role::Client, Supervisor{}, nullptr};
    auto path = config_path(state.identity()).value();
    // The file is seeded first so that "untouched" below means byte-identical to a real prior
    // record.
    write_file(path, R"({"serverUrl":"http://old","serverLaunch":"bundled"})");
    const std::string before = read_file(path);

    // These cover a missing or misnamed config key, a config that is null, a string or not an
    // object, a numeric serverUrl, a launch value in the wrong case, and a config with no
    // serverUrl key. The last shows serverUrl must be present even though null is later accepted.
    const json malformed[] = {
        json::object(),
        json::array(),
        json{{"cfg", json::object()}},
        json{{"config", nullptr}},
        json{{"config", "http://x"}},
        json{{"config", {{"serverUrl", 4200}}}},
        json{{"config", {{"serverUrl", "u"}, {"serverLaunch", "Bundled"}}}},
        json{{"config", {{"serverLaunch", "auto"}}}},
    };
    // Every malformed argument must fail with the save_config prefix and leave the seeded file
    // exactly as it was.
    for (const auto& args : malformed) {
        auto outcome = dispatch_command(state, "save_config", args);
        EXPECT_EQ(outcome.kind, Kind::Error) << args.dump();
        EXPECT_TRUE(outcome.error.starts_with("invalid arguments for save_config"))
            << outcome.error;
        EXPECT_EQ(read_file(path), before) << "file untouched after " << args.dump();
    }

    // A config without serverLaunch clears the one the file had; other keys are
    // ignored.
    check(state, {"save_config",
                  json{{"config", {{"serverUrl", "http://192.168.1.50:4200"}, {"note", 1}}}},
                  Kind::Value, "null"});
    // The earlier "bundled" launch is gone and the extra "note" key is not echoed back.
    check(state,
          {"get_config", json::object(), Kind::Value,
           R"({"role":"client","serverUrl":"http://192.168.1.50:4200","serverLaunch":null})"});
    // An explicit null serverUrl is accepted as long as the key is present, and "dev" is an
    // accepted launch value.
    check(state,
          {"save_config", json{{"config", {{"serverUrl", nullptr}, {"serverLaunch", "dev"}}}},
           Kind::Value, "null"});
    check(state, {"get_config", json::object(), Kind::Value,
                  R"({"role":"client","serverUrl":null,"serverLaunch":"dev"})"});
}

TEST(Commands, SaveErrorsAndDiagnosticsNamesReachThePage) {
    IsolatedHome home;
    AppState state{Role::Tv, Supervisor{}, nullptr};
    // A folder sitting where the config file belongs makes the write fail. The helper's text is
    // the exact error expected on the page.
    std::filesystem::create_directories(config_path(state.identity()).value());
    check(state, {"save_config", json{{"config", {{"serverUrl", "u"}}}}, Kind::Error,
                  test::folder_in_the_way_text().c_str()});

    // What the host said of the sandbox at setup goes into the report as it was said.
    state.web_sandbox = {.on = false, .reason = "bubblewrap is not installed (/usr/bin/bwrap)"};
    auto saved = dispatch_command(state, "save_diagnostics", json::object());
    ASSERT_EQ(saved.kind, Kind::Value) << saved.error;
    // The command returns a bare file name, with no slash, which is then looked up on the Desktop
    // under the isolated home.
    std::string name = saved.value.get<std::string>();
    EXPECT_TRUE(name.starts_with("velm-diagnostics-tv-")) << name;
    EXPECT_EQ(name.find('/'), std::string::npos);
    std::string report = read_file(home.home() / "Desktop" / name);
    EXPECT_NE(report.find("Supervisor: not supervised\n"), std::string::npos);
    EXPECT_NE(report.find("\nWeb content sandbox: off (bubblewrap is not installed "
                          "(/usr/bin/bwrap))\n"),
              std::string::npos)
        << report;
    // With the sandbox on and no reason given, the line reads just "on" with nothing after it.
    state.web_sandbox = {.on = true, .reason = {}};
    auto again = dispatch_command(state, "save_diagnostics", json::object());
    ASSERT_EQ(again.kind, Kind::Value) << again.error;
    EXPECT_NE(read_file(home.home() / "Desktop" / again.value.get<std::string>())
                  .find("\nWeb content sandbox: on\n"),
              std::string::npos);
    // A shell run as root says in the report that its sandbox isolates less.
    state.web_sandbox = {.on = true, .reason = {}, .as_root = true};
    auto as_root = dispatch_command(state, "save_diagnostics", json::object());
    ASSERT_EQ(as_root.kind, Kind::Value) << as_root.error;
    EXPECT_NE(read_file(home.home() / "Desktop" / as_root.value.get<std::string>())
                  .find("\nWeb content sandbox: on (as root: weaker isolation)\n"),
              std::string::npos);

    // Skipping at this point still counts the earlier checks, but the whole test is reported as
    // skipped.
    if (!test::known_folders_follow_environment())
        GTEST_SKIP() << "the Windows known folders cannot be made undeterminable from a test";
    // With HOME unset, the Desktop folder cannot be determined, so the report has nowhere to go.
    test::ScopedEnv no_home("HOME", std::nullopt);
    check(state, {"save_diagnostics", json::object(), Kind::Error, "unknown path"});
    AppState admin{Role::Admin, Supervisor{}, nullptr};
    // HOME is still unset here because no_home is in scope. Dropping XDG_DATA_HOME as well leaves
    // the admin log path undeterminable, giving the same text.
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    check(admin, {"server_output_tail", json::object(), Kind::Error, "unknown path"});
}

TEST(Commands, ConnectTwiceOnAdminStartsOneServer) {
    // This test spawns a real Node child, so it is skipped when the helper returns a reason.
    if (const char* reason = test::node_child_unavailable())
        GTEST_SKIP() << reason;
    IsolatedHome home;
    AppState state{Role::Admin, Supervisor{}, nullptr};
    LaunchPlan plan;
    plan.program = VELM_NODE;
    // The fake server does not listen and emits exactly the two db-open milestones passed to it.
    plan.args = {VELM_SOURCE_DIR "/tests/fake-server/server.js", "--no-listen", "--milestones",
                 "db-open:start,db-open:ok"};
    state.supervisor.set_plan(plan);

    // The second connect also answers null. The spawn count at the end proves that it did not
    // start a second child.
    check(state, {"connect", json::object(), Kind::Value, "null"});
    check(state, {"connect", json::object(), Kind::Value, "null"});
    EXPECT_EQ(state.supervisor.status().state, SupervisorState::Running);

    // Wait for the fake server's milestones to arrive through the real pipe.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    nlohmann::ordered_json milestones;
    // Polling runs every 20 ms. Three entries means the spawn milestone plus the fake server's
    // two.
    while (std::chrono::steady_clock::now() < deadline) {
        milestones = dispatch_command(state, "boot_milestones", json::object()).value;
        if (milestones.size() >= 3)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The spawn step comes first, followed by the fake server's milestones in the order given on
    // its command line.
    EXPECT_EQ(milestones.dump(), R"([{"step":"spawn","state":"ok","error":null,"detail":null},)"
                                 R"({"step":"db-open","state":"start","error":null,"detail":null},)"
                                 R"({"step":"db-open","state":"ok","error":null,"detail":null}])");
    check(state, {"server_status", json::object(), Kind::Value, R"("running")"});

    // The log is written a moment after the milestones arrive: it gathers lines for speed.
    std::string tail;
    // This loop shares the deadline set above, so both waits together stay within 10 seconds.
    while (std::chrono::steady_clock::now() < deadline) {
        tail = dispatch_command(state, "server_output_tail", json::object()).value;
        if (tail.find(R"("step":"db-open","state":"ok")") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(tail.find(R"("step":"db-open","state":"ok")"), std::string::npos) << tail;

    std::string log = read_file(output_log_path(state.identity()).value());
    std::size_t spawns = 0;
    // Searching from at + 1 moves past each match, so every occurrence of the marker is counted
    // once.
    for (std::size_t at = log.find("--- spawn "); at != std::string::npos;
         at = log.find("--- spawn ", at + 1))
        ++spawns;
    EXPECT_EQ(spawns, 1u) << log;
    // Stopping the child here keeps it from outliving the test.
    state.supervisor.stop();
}

} // namespace
} // namespace velm
