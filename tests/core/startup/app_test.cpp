// The shared start-up against a fake host: what setup prepares per role, the main window it
// asks for, the second-copy hook, and the order in which run() registers with the host.
#include "core/startup/app.h"

#include "core/ui/menus.h"

#include "tests/core/fake_host.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velm {
namespace {

using test::FakeHost;
using test::FakeWindow;
using test::IsolatedHome;

WindowOptions window_at(std::string label, std::string url) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    return options;
}

AppState state_for(Role role) {
    return AppState{.role = role, .supervisor = Supervisor{}, .events = nullptr};
}

struct RoleWindow {
    Role role;
    const char* title;
    int width;
    int height;
};

class MainWindowPerRole : public ::testing::TestWithParam<RoleWindow> {};

TEST_P(MainWindowPerRole, SetupOpensTheBootstrapPageWithTheRolesTitleSizeAndIdentity) {
    IsolatedHome home;
    const RoleWindow& expected = GetParam();
    AppState state = state_for(expected.role);
    FakeHost host;
    host.sandbox = {.on = false, .reason = "bubblewrap could not start"};

    ASSERT_TRUE(setup_shell(state, host).ok());

    // The report tells what the host found, whatever the role.
    EXPECT_EQ(state.web_sandbox, host.sandbox);
    ASSERT_EQ(host.windows.size(), 1u);
    const FakeWindow* main = host.find("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->options.url, "velm://localhost/");
    EXPECT_EQ(main->options.title, expected.title);
    EXPECT_EQ(main->options.width, expected.width);
    EXPECT_EQ(main->options.height, expected.height);
    EXPECT_FALSE(main->options.position.has_value());
    EXPECT_FALSE(main->fullscreen);
    EXPECT_EQ(main->options.init_scripts,
              std::vector<std::string>{*shell_identity_script("2.0.0", expected.role)});
    // The role's menu is the application menu; the admin's main window alone has the
    // new-window policy and the menu watcher, the TV's main window alone F11.
    EXPECT_EQ(host.application_menu, build_menu(expected.role));
    EXPECT_FALSE(main->menu.has_value());
    EXPECT_EQ(static_cast<bool>(main->options.on_new_window), expected.role == Role::Admin);
    EXPECT_EQ(static_cast<bool>(host.window_watcher), expected.role == Role::Admin);
    EXPECT_EQ(host.catches(ShellKey::F11), expected.role == Role::Tv);
    EXPECT_FALSE(host.catches(ShellKey::Escape));
    // Setup never starts a server, on any role: that is the page's connect.
    EXPECT_EQ(state.supervisor.status().state, SupervisorState::NotStarted);
    EXPECT_FALSE(state.supervisor.process_id().has_value());
}

INSTANTIATE_TEST_SUITE_P(Roles, MainWindowPerRole,
                         ::testing::Values(RoleWindow{Role::Admin, "Velm Admin", 1100, 800},
                                           RoleWindow{Role::Client, "Velm Client", 1024, 768},
                                           RoleWindow{Role::Tv, "Velm TV", 1280, 720}));

TEST(SetupShell, InAKioskSessionTheTvStartsInFullScreenAndTheOthersAsEver) {
    for (Role role : {Role::Admin, Role::Client, Role::Tv}) {
        IsolatedHome home;
        AppState state = state_for(role);
        FakeHost host;
        host.kiosk_session = true;
        ASSERT_TRUE(setup_shell(state, host).ok());
        const FakeWindow* main = host.find("main");
        ASSERT_NE(main, nullptr);
        bool tv = role == Role::Tv;
        EXPECT_EQ(main->fullscreen, tv) << role_wire_name(role);
        // As after F11: the menu bar out of the way, Escape leaves full screen.
        EXPECT_EQ(main->menu_bar_visible, !tv) << role_wire_name(role);
        EXPECT_EQ(host.catches(ShellKey::Escape), tv) << role_wire_name(role);
        EXPECT_EQ(host.catches(ShellKey::F11), tv) << role_wire_name(role);
    }
}

TEST(SetupShell, AdminEmptiesTheDownloadStagingFolderOfAnEarlierRun) {
    IsolatedHome home;
    auto staging = home.data() / "com.velm.admin" / "downloads-tmp";
    test::write_file(staging / "0", "left over");
    test::write_file(staging / "nested" / "1-x.bin", "left over");
    auto other = home.data() / "com.velm.admin" / "logs" / "server-output.log";
    test::write_file(other, "kept");
    AppState state = state_for(Role::Admin);
    FakeHost host;

    ASSERT_TRUE(setup_shell(state, host).ok());

    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_EQ(test::read_file(other), "kept");
}

TEST(SetupShell, OtherRolesLeaveTheAdminStagingFolderAlone) {
    IsolatedHome home;
    auto staging = home.data() / "com.velm.admin" / "downloads-tmp" / "0-a.txt";
    test::write_file(staging, "x");
    auto own = home.data() / "com.velm.client" / "downloads-tmp" / "0-b.txt";
    test::write_file(own, "left by a killed client");
    AppState state = state_for(Role::Client);
    FakeHost host;
    ASSERT_TRUE(setup_shell(state, host).ok());
    EXPECT_TRUE(std::filesystem::exists(staging));
    EXPECT_FALSE(std::filesystem::exists(own));
}

// A package whose download a killed shell left behind, on every role; a folder of mode 0000 in
// it goes as well.
TEST(SetupShell, EmptiesTheUpdatePackagesFolderOfAnEarlierRun) {
    for (Role role : {Role::Admin, Role::Client, Role::Tv}) {
        IsolatedHome home;
        auto updates = home.data() / std::string(app_identity(role).identifier) / "updates";
        test::write_file(updates / "update-abc123" / "package", std::string(8192, 'x'));
        test::write_file(updates / "update-def456" / "sealed" / "x", "y");
        std::filesystem::permissions(updates / "update-def456" / "sealed",
                                     std::filesystem::perms::none);
        AppState state = state_for(role);
        FakeHost host;
        ASSERT_TRUE(setup_shell(state, host).ok());
        EXPECT_FALSE(std::filesystem::exists(updates)) << role_wire_name(role);
    }
}

TEST(SetupShell, AWindowThatCannotBeBuiltFailsSetup) {
    IsolatedHome home;
    AppState state = state_for(Role::Tv);
    FakeHost host;
    host.fail_window_creation = true;
    auto done = setup_shell(state, host);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "window creation refused");
}

TEST(SecondInstance, FocusesTheMainWindowAndDoesNothingElse) {
    FakeHost host;
    ASSERT_TRUE(host.create_window(window_at("main", "velm://localhost/")).ok());
    ASSERT_TRUE(host.create_window(window_at("tv", "http://127.0.0.1:4200/tv")).ok());
    ASSERT_TRUE(host.focus_window("tv").ok());

    on_second_instance(host);

    EXPECT_TRUE(host.find("main")->focused);
    EXPECT_FALSE(host.find("tv")->focused);
    EXPECT_EQ(host.windows.size(), 2u);
    EXPECT_EQ(host.find("main")->url, "velm://localhost/");
}

TEST(SecondInstance, WithoutAMainWindowNothingHappens) {
    FakeHost host;
    on_second_instance(host);
    EXPECT_TRUE(host.windows.empty());
}

// Records what run() registers, then plays the host's part: setup, one page call, the exit.
class RecordingBuilder : public HostBuilder {
public:
    std::shared_ptr<EventSink> event_sink() override { return m_sink; }
    void set_server_gate(std::shared_ptr<ServerGate>) override {}
    void
    set_page_shown(std::function<void(Host&, std::string_view, std::string_view)> hook) override {
        m_page_shown = std::move(hook);
    }
    void set_single_instance(std::function<void(Host&)> hook) override {
        order.push_back("single-instance");
        m_second = std::move(hook);
    }
    void set_command_handler(CommandHandler handler) override {
        order.push_back("commands");
        m_commands = std::move(handler);
    }
    void set_setup(std::function<Result<void>(Host&)> setup) override {
        order.push_back("setup");
        m_setup = std::move(setup);
    }
    void set_menu_handler(MenuHandler) override { order.push_back("menu"); }
    void set_key_handler(std::function<void(Host&, ShellKey)>) override { order.push_back("keys"); }
    void set_exit_hook(std::function<void(Host&)> hook) override {
        order.push_back("exit-hook");
        m_exit = std::move(hook);
    }
    int run() override {
        order.push_back("run");
        if (!m_setup(host).ok())
            return 1;
        answer = m_commands("get_config", nlohmann::json::object());
        moment("first page call");
        unknown = m_commands("open_tv_window", nlohmann::json::object());
        // The shop's page, first in another window, then in the main window.
        for (const char* label : {"tv", "main"}) {
            if (m_page_shown)
                m_page_shown(host, label, "http://127.0.0.1:4200/tv");
            moment(std::string("shop page in ") + label);
        }
        m_second(host);
        m_exit(host);
        return 7;
    }

    FakeHost host;
    std::vector<std::string> order;
    // Called at each step of run() with its name.
    std::function<void(const std::string&)> moment = [](const std::string&) {};
    CommandOutcome answer;
    CommandOutcome unknown;

private:
    std::shared_ptr<FakeHost> m_sink = std::make_shared<FakeHost>();
    std::function<void(Host&)> m_second;
    CommandHandler m_commands;
    std::function<Result<void>(Host&)> m_setup;
    std::function<void(Host&)> m_exit;
    std::function<void(Host&, std::string_view, std::string_view)> m_page_shown;
};

TEST(Run, RegistersTheSingleInstanceGuardFirstAndRunsTheLoopLast) {
    IsolatedHome home;
    RecordingBuilder builder;

    EXPECT_EQ(run(Role::Client, builder), 7);

    ASSERT_FALSE(builder.order.empty());
    EXPECT_EQ(builder.order.front(), "single-instance");
    EXPECT_EQ(builder.order.back(), "run");
    EXPECT_NE(std::find(builder.order.begin(), builder.order.end(), "exit-hook"),
              builder.order.end());
    // The keys are a facility of the TV role alone.
    EXPECT_EQ(std::find(builder.order.begin(), builder.order.end(), "keys"), builder.order.end());
    EXPECT_TRUE(builder.host.has_window("main"));
    EXPECT_TRUE(builder.host.find("main")->focused);
    ASSERT_EQ(builder.answer.kind, CommandOutcome::Kind::Value);
    EXPECT_EQ(builder.answer.value.dump(),
              R"({"role":"client","serverUrl":null,"serverLaunch":null})");
    EXPECT_EQ(builder.unknown.kind, CommandOutcome::Kind::NotOurs);
}

// The installer's channel: the bootstrap page's first call says that the new version works,
// once, whether or not a shop page ever shows (its server may be down); neither variable is left
// for anything the shell starts; after a failed update one box says so.
TEST(Run, TellsTheInstallerAtTheFirstPageCallAndAFailedUpdateInOneBox) {
    IsolatedHome home;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    test::ScopedEnv channel("VELM_UPDATE_READY_FD", std::to_string(ends[1]));
    test::ScopedEnv failed("VELM_UPDATE_FAILED", "2.1.0");
    RecordingBuilder builder;
    std::map<std::string, std::string> heard;
    builder.moment = [&](const std::string& when) {
        char buffer[16] = {};
        ssize_t got = recv(ends[0], buffer, sizeof buffer, MSG_DONTWAIT);
        heard[when] = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
    };

    EXPECT_EQ(run(Role::Client, builder), 7);

    EXPECT_EQ(heard, (std::map<std::string, std::string>{{"first page call", "ready\n"},
                                                         {"shop page in tv", ""},
                                                         {"shop page in main", ""}}));
    EXPECT_EQ(std::getenv("VELM_UPDATE_READY_FD"), nullptr);
    EXPECT_EQ(std::getenv("VELM_UPDATE_FAILED"), nullptr);
    timeval patience{.tv_sec = 5, .tv_usec = 0};
    setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char buffer[16] = {};
    // Said once, then closed.
    EXPECT_EQ(recv(ends[0], buffer, sizeof buffer, 0), 0);
    close(ends[0]);
    ASSERT_TRUE(test::wait_until([&] { return !builder.host.messages_now().empty(); }));
    // The worker that showed it ends right after; the host must outlive it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto boxes = builder.host.messages_now();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, MessageKind::Error);
    EXPECT_EQ(boxes[0].second, "The update to v2.1.0 could not be installed. Version v2.0.0 was "
                               "started again. Contact Velm support.");
}

// Without the installer there is nothing to tell and no box.
TEST(Run, AnOrdinaryStartSaysNothingAndShowsNoBox) {
    IsolatedHome home;
    test::ScopedEnv channel("VELM_UPDATE_READY_FD", std::nullopt);
    test::ScopedEnv failed("VELM_UPDATE_FAILED", std::nullopt);
    RecordingBuilder builder;
    EXPECT_EQ(run(Role::Tv, builder), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(builder.host.messages_now().empty());
}

} // namespace
} // namespace velm
