// The supervisor against real processes (the fake shop server): back-off, exit codes 0 and 86,
// stop, the log and the milestones of each start, and the guard when the shell is SIGKILLed.
#include "core/server/health_check.h"
#include "core/server/output_log.h"
#include "core/server/server_announcement.h"
#include "core/server/supervisor.h"
#include "tests/core/fake_discovery.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

// Stands in for the back-off sleep: records each delay and holds the respawn thread until the
// test releases it, so the delays are read from the status instead of being waited out.
class HeldSleep {
public:
    void hold(std::chrono::milliseconds delay) {
        std::unique_lock lock(m_mutex);
        m_delays.push_back(static_cast<std::uint64_t>(delay.count()));
        std::size_t mine = m_delays.size();
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open || m_released >= mine; });
    }
    void release_one() {
        std::lock_guard lock(m_mutex);
        ++m_released;
        m_changed.notify_all();
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool wait_for_holds(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_delays.size() >= count; });
    }
    std::vector<std::uint64_t> delays() const {
        std::lock_guard lock(m_mutex);
        return m_delays;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::uint64_t> m_delays;
    std::size_t m_released = 0;
    bool m_open = false;
};

LaunchPlan fake_server(std::vector<std::string> args) {
    LaunchPlan plan{test::node_program(),
                    {test::fake_server_script().string(), "--no-listen"},
                    {},
                    std::nullopt};
    plan.args.insert(plan.args.end(), args.begin(), args.end());
    return plan;
}

LaunchPlan missing_program() {
    return LaunchPlan{"/nonexistent/velm/node", {}, {}, std::nullopt};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::size_t count_matching(const std::string& text, const std::regex& pattern) {
    std::size_t n = 0;
    for (const auto& line : lines_of(text))
        n += std::regex_match(line, pattern);
    return n;
}

const std::regex k_spawn_marker(R"(--- spawn \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC program=.* ---)");

class SupervisorTest : public ::testing::Test {
protected:
    // Every supervisor of the test; TearDown stops them and waits until their threads are done.
    Supervisor& make(std::shared_ptr<ProcessLauncher> launcher = nullptr,
                     LivenessOptions liveness = {}) {
        SupervisorOptions options;
        options.liveness = std::move(liveness);
        options.sleep = [sleep = m_sleep](std::chrono::milliseconds d) { sleep->hold(d); };
        options.kill_tree = [kills = m_kills](const ChildProcess& child) {
            ++*kills;
            child.kill_tree();
        };
        options.echo_output = false;
        options.launcher = std::move(launcher);
        m_supervisors.emplace_back(std::make_unique<Supervisor>(options));
        return *m_supervisors.back();
    }

    SupervisorHost host() const { return SupervisorHost{&app_identity(Role::Admin), m_events}; }
    fs::path log_path() const { return output_log_path(app_identity(Role::Admin)).value(); }
    std::string log() const { return read_file(log_path()); }
    std::vector<std::string> payloads() const { return m_events->payloads(); }

    bool wait_for_state(const Supervisor& s, SupervisorState state) {
        return test::wait_until([&] { return s.status().state == state; });
    }
    bool wait_quiet(const Supervisor& s) {
        return test::wait_until([&] { return s.active_threads() == 0; });
    }

    void TearDown() override {
        for (auto& s : m_supervisors)
            s->stop();
        m_sleep->open();
        for (auto& s : m_supervisors)
            EXPECT_TRUE(wait_quiet(*s)) << "threads still running after stop";
        for (const auto& [event, payload] : m_events->events()) {
            EXPECT_EQ(event, "shell://server-status");
            EXPECT_NE(payload, "\"not-started\"");
        }
    }

    test::IsolatedHome m_home;
    std::shared_ptr<test::RecordingSink> m_events = std::make_shared<test::RecordingSink>();
    std::shared_ptr<HeldSleep> m_sleep = std::make_shared<HeldSleep>();
    std::shared_ptr<std::atomic<int>> m_kills = std::make_shared<std::atomic<int>>(0);
    std::vector<std::unique_ptr<Supervisor>> m_supervisors;
};

TEST(SupervisorBackoff, DelaysDoubleFromOneSecondToThirtyAndTheCountWraps) {
    using S = SupervisorState;
    const struct {
        SupervisorStatus previous;
        SupervisorStatus expected;
    } cases[] = {
        {{S::NotStarted, 0, 0}, {S::Backoff, 1, 1000}},
        {{S::Running, 7, 30000}, {S::Backoff, 1, 1000}},
        {{S::Starting, 3, 0}, {S::Backoff, 1, 1000}},
        {{S::Backoff, 1, 1000}, {S::Backoff, 2, 2000}},
        {{S::Backoff, 4, 8000}, {S::Backoff, 5, 16000}},
        {{S::Backoff, 5, 16000}, {S::Backoff, 6, 30000}},
        {{S::Backoff, 31, 30000}, {S::Backoff, 32, 30000}},
        {{S::Backoff, 40, 30000}, {S::Backoff, 41, 30000}},
        {{S::Backoff, 0xFFFFFFFFu, 30000}, {S::Backoff, 0, 1000}},
        {{S::Backoff, 0, 1000}, {S::Backoff, 1, 1000}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backoff_after(c.previous), c.expected) << c.previous.attempt;
}

TEST(SupervisorStatusNames, AreTheNamesThePageAndTheReportShow) {
    EXPECT_EQ(supervisor_state_name(SupervisorState::NotStarted), "not-started");
    EXPECT_EQ(supervisor_state_name(SupervisorState::Starting), "starting");
    EXPECT_EQ(supervisor_state_name(SupervisorState::Running), "running");
    EXPECT_EQ(supervisor_state_name(SupervisorState::Backoff), "backoff");
    EXPECT_EQ(supervisor_state_name(SupervisorState::Stopped), "stopped");
    Supervisor fresh;
    EXPECT_EQ(fresh.status(), SupervisorStatus{});
    EXPECT_TRUE(fresh.milestones().empty());
    fresh.stop(); // nothing runs: returns at once
}

TEST_F(SupervisorTest, FailedStartsBackOffOneTwoFourEightSixteenThenThirtySeconds) {
    Supervisor& s = make();
    s.set_plan(missing_program());
    s.start(host());
    // start() returns after the first attempt: the missing program failed it, no exit 127.
    EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 1, 1000}));

    const std::uint64_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_TRUE(m_sleep->wait_for_holds(i + 1));
        EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff,
                                                static_cast<std::uint32_t>(i + 1), expected[i]}));
        if (i + 1 < std::size(expected))
            m_sleep->release_one();
    }
    EXPECT_EQ(m_sleep->delays(),
              std::vector<std::uint64_t>(std::begin(expected), std::end(expected)));
    EXPECT_EQ(payloads(), std::vector<std::string>(7, "\"backoff\""));
    EXPECT_EQ(s.milestones(), std::vector<BootMilestone>{spawn_failed_milestone(
                                  "No such file or directory (os error 2)")});
    std::regex failed(
        R"(--- spawn FAILED \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC )"
        R"(program=/nonexistent/velm/node error=No such file or directory \(os error 2\) ---)");
    EXPECT_EQ(count_matching(log(), failed), 7u);
}

TEST_F(SupervisorTest, AMissingPlanOrDataFolderFailsEveryAttemptWithItsReason) {
    const struct {
        LaunchPlan plan;
        const char* reason;
        const char* program;
    } cases[] = {
        {LaunchPlan{}, "no server launch plan", ""},
        {LaunchPlan{test::node_program(), {"x.js"}, {}, fs::path()},
         "data directory could not be resolved", VELM_NODE},
    };
    for (const auto& c : cases) {
        Supervisor& s = make();
        s.set_plan(c.plan);
        s.start(host());
        EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 1, 1000}));
        EXPECT_EQ(s.milestones(), std::vector<BootMilestone>{spawn_failed_milestone(c.reason)});
        std::string tail = " program=" + std::string(c.program) + " error=" + c.reason + " ---";
        EXPECT_TRUE(lines_of(log()).back().ends_with(tail)) << lines_of(log()).back();
    }
}

TEST_F(SupervisorTest, ExitCodeEightySixRestartsAtOnceWithStartingInBetween) {
    Supervisor& s = make();
    s.set_plan(fake_server({"--exit-code", "86", "--exit-after-ms", "50"}));
    s.start(host());
    ASSERT_TRUE(test::wait_until([&] { return m_events->count("\"starting\"") >= 2; }));
    EXPECT_TRUE(m_sleep->delays().empty()) << "no back-off between restarts";
    s.stop();
    auto events = payloads();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(
        std::vector<std::string>(events.begin(), events.begin() + 4),
        (std::vector<std::string>{"\"running\"", "\"starting\"", "\"running\"", "\"starting\""}));
    EXPECT_GE(count_matching(log(), k_spawn_marker), 2u);
}

// Records what the supervisor tells of its server processes, in order.
class RecordingObserver : public ServerObserver {
public:
    void listening(std::uint64_t start) override { add("listening " + std::to_string(start)); }
    void ended(std::uint64_t start) override { add("ended " + std::to_string(start)); }
    std::vector<std::string> seen() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }

private:
    void add(std::string what) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back(std::move(what));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

TEST_F(SupervisorTest, TheObserverHearsEachProcessReportItsListenerAndEnd) {
    Supervisor& s = make();
    s.set_plan(fake_server({"--milestones", "db-open:ok,listen:start,listen:ok", "--exit-code",
                            "86", "--exit-after-ms", "300"}));
    auto observer = std::make_shared<RecordingObserver>();
    SupervisorHost with_observer = host();
    with_observer.observer = observer;
    s.start(with_observer);
    ASSERT_TRUE(test::wait_until([&] { return observer->seen().size() >= 4; }));
    s.stop();
    ASSERT_TRUE(wait_quiet(s));
    auto seen = observer->seen();
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"listening 1", "ended 1", "listening 2", "ended 2"}));
    EXPECT_EQ(seen.back().rfind("ended ", 0), 0u) << "the stopped process ends last";
}

TEST_F(SupervisorTest, ExitCodeZeroStopsForGoodAndStopThenKillsNothing) {
    Supervisor& s = make();
    s.set_plan(fake_server({"--exit-code", "0"}));
    s.start(host());
    ASSERT_TRUE(wait_for_state(s, SupervisorState::Stopped));
    EXPECT_EQ(payloads(), (std::vector<std::string>{"\"running\"", "\"stopped\""}));
    EXPECT_FALSE(s.process_id().has_value());

    s.start(host()); // what every later connect does
    s.set_plan(missing_program());
    ASSERT_TRUE(wait_quiet(s));
    EXPECT_EQ(s.status().state, SupervisorState::Stopped);
    EXPECT_EQ(count_matching(log(), k_spawn_marker), 1u);
    s.stop();
    EXPECT_EQ(*m_kills, 0);
    EXPECT_EQ(payloads().size(), 2u);
}

TEST_F(SupervisorTest, ACrashAfterRunningBacksOffWithAttemptOneEveryTime) {
    Supervisor& s = make();
    s.set_plan(fake_server({"--exit-code", "3", "--exit-after-ms", "100"}));
    s.start(host());
    for (std::size_t round = 1; round <= 2; ++round) {
        ASSERT_TRUE(m_sleep->wait_for_holds(round));
        EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 1, 1000}));
        if (round == 1)
            m_sleep->release_one();
    }
    EXPECT_EQ(payloads(), (std::vector<std::string>{"\"running\"", "\"backoff\"", "\"running\"",
                                                    "\"backoff\""}));
    // The server has exited: stop has nothing to kill.
    s.stop();
    EXPECT_EQ(*m_kills, 0);
}

TEST_F(SupervisorTest, StopDuringBackoffStartsNothingMore) {
    Supervisor& s = make();
    s.set_plan(missing_program());
    s.start(host());
    ASSERT_TRUE(m_sleep->wait_for_holds(1));
    s.stop();
    auto milestones = s.milestones();
    m_sleep->open();
    ASSERT_TRUE(wait_quiet(s));
    EXPECT_EQ(payloads(), std::vector<std::string>{"\"backoff\""});
    EXPECT_EQ(s.milestones(), milestones);
    EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 1, 1000}));
    EXPECT_EQ(lines_of(log()).size(), 1u);
    EXPECT_EQ(*m_kills, 0);
}

TEST_F(SupervisorTest, StopEndsTheServersWholeTreeBeforeItReturns) {
    test::TempDir dir;
    Supervisor& s = make();
    s.set_plan(fake_server({"--grandchildren", "3", "--pid-file", (dir / "tree").string()}));
    s.start(host());
    auto tree = test::wait_for_tree(dir / "tree", 5);
    ASSERT_EQ(tree.size(), 5u);
    EXPECT_EQ(s.process_id(), static_cast<std::uint32_t>(tree[0].pid));
    EXPECT_EQ(test::alive_of(tree).size(), 5u);

    s.stop();
    EXPECT_EQ(*m_kills, 1);
    EXPECT_TRUE(test::alive_of(tree).empty());
    // The stop's kill is no crash: nothing backs off, nothing is scheduled or emitted.
    ASSERT_TRUE(wait_quiet(s));
    EXPECT_TRUE(m_sleep->delays().empty());
    EXPECT_EQ(payloads(), std::vector<std::string>{"\"running\""});
    EXPECT_EQ(s.status().state, SupervisorState::Running);
}

TEST_F(SupervisorTest, PipesAtTheServerIdAndTheLogHoldNothingUpAndAKilledServerIsRestarted) {
    auto id_path = server_id_path(app_identity(Role::Admin)).value();
    fs::create_directories(id_path.parent_path());
    fs::create_directories(log_path().parent_path());
    ASSERT_EQ(::mkfifo(id_path.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
    auto discovery = std::make_shared<test::FakeDiscovery>();
    SupervisorHost with_announcer = host();
    with_announcer.observer = ServerAnnouncer::for_admin(discovery, app_identity(Role::Admin));

    Supervisor& s = make();
    s.set_plan(fake_server({"--milestones", "listen:ok"}));
    s.start(with_announcer);
    ASSERT_EQ(s.status().state, SupervisorState::Running);
    ASSERT_TRUE(test::wait_until([&] { return discovery->current().has_value(); }));
    auto first = s.process_id();
    ASSERT_TRUE(first);
    ::kill(static_cast<pid_t>(*first), SIGKILL);
    ASSERT_TRUE(m_sleep->wait_for_holds(1)) << "the waiter saw the kill";
    m_sleep->release_one();
    ASSERT_TRUE(test::wait_until([&] { return m_events->count("\"running\"") == 2; }));
    EXPECT_NE(s.process_id(), first);
    ASSERT_TRUE(test::wait_until([&] { return discovery->current().has_value(); }));
    EXPECT_TRUE(fs::is_regular_file(id_path));
    EXPECT_EQ(count_matching(log(), k_spawn_marker), 2u);
}

TEST_F(SupervisorTest, ConcurrentStartsStartOneServer) {
    Supervisor& s = make();
    s.set_plan(fake_server({}));
    std::vector<std::thread> callers;
    std::atomic<bool> go{false};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            s.start(host());
        });
    }
    go = true;
    for (auto& t : callers)
        t.join();
    EXPECT_EQ(s.status().state, SupervisorState::Running);
    EXPECT_EQ(count_matching(log(), k_spawn_marker), 1u);
    EXPECT_EQ(payloads(), std::vector<std::string>{"\"running\""});
}

TEST_F(SupervisorTest, APlanIsTakenOnlyUntilTheFirstStart) {
    Supervisor& s = make();
    s.set_plan(fake_server({}));
    s.set_plan(missing_program()); // replaces the first: nothing was started yet
    s.start(host());
    EXPECT_EQ(s.status().state, SupervisorState::Backoff);
    s.set_plan(fake_server({}));
    ASSERT_TRUE(m_sleep->wait_for_holds(1));
    m_sleep->release_one();
    ASSERT_TRUE(m_sleep->wait_for_holds(2));
    EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 2, 2000}));
    EXPECT_EQ(s.milestones().front().error, "No such file or directory (os error 2)");
}

TEST_F(SupervisorTest, OutputGoesToTheLogAndStdoutMilestonesToTheList) {
    Supervisor& s = make();
    s.set_plan(
        fake_server({"--milestones", "db-open:start,db-open:ok,migrate:ok:3 applied,listen:ok",
                     "--stdout-lines", "hello|world", "--stderr-lines",
                     R"({"velm":"boot","step":"on-stderr","state":"ok"}|oops)", "--invalid-utf8",
                     "--exit-code", "0"}));
    s.start(host());
    ASSERT_TRUE(wait_for_state(s, SupervisorState::Stopped));
    ASSERT_TRUE(wait_quiet(s)) << "the readers end with the pipes";

    EXPECT_EQ(s.milestones(), (std::vector<BootMilestone>{
                                  spawn_succeeded_milestone(),
                                  {"db-open", "start", std::nullopt, std::nullopt},
                                  {"db-open", "ok", std::nullopt, std::nullopt},
                                  {"migrate", "ok", std::nullopt, "3 applied"},
                                  {"listen", "ok", std::nullopt, std::nullopt},
                              }));
    auto lines = lines_of(log());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], k_spawn_marker)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" program=" + test::node_program().string() + " ---"));
    const std::string fffd = "\xEF\xBF\xBD";
    for (const std::string& expected :
         {std::string("hello"), std::string("world"), std::string("oops"),
          std::string(R"({"velm":"boot","step":"on-stderr","state":"ok"})"),
          std::string(R"({"velm":"boot","step":"migrate","state":"ok","detail":"3 applied"})"),
          "invalid utf-8 on stdout: " + fffd + fffd + " cut: " + fffd,
          "invalid utf-8 on stderr: " + fffd + fffd + " cut: " + fffd}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
    }
    EXPECT_EQ(log().find("relying on taskkill"), std::string::npos) << "the guard holds it";
}

TEST_F(SupervisorTest, AnEndlessLineIsLoggedInPiecesOfOneMebibyte) {
    Supervisor& s = make();
    s.set_plan(fake_server({"--endless-line-bytes", "3145728", "--exit-code", "0"}));
    s.start(host());
    ASSERT_TRUE(wait_for_state(s, SupervisorState::Stopped));
    ASSERT_TRUE(wait_quiet(s));
    auto lines = lines_of(log());
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(lines[i], std::string(1024 * 1024, 'y')) << i;
}

TEST_F(SupervisorTest, AFloodIsCapturedWholeAcrossARotation) {
    Supervisor& s = make();
    s.set_plan(fake_server({"--flood-bytes", "6000000", "--exit-code", "0"}));
    s.start(host());
    ASSERT_TRUE(wait_for_state(s, SupervisorState::Stopped));
    ASSERT_TRUE(wait_quiet(s));
    std::string archived = read_file(archive_path(log_path(), 1));
    std::string current = log();
    EXPECT_GE(archived.size(), k_output_log_cap);
    EXPECT_LT(current.size(), k_output_log_cap);
    auto lines = lines_of(archived + current);
    ASSERT_EQ(lines.size(), 60001u);
    EXPECT_TRUE(std::regex_match(lines[0], k_spawn_marker));
    const std::string flood_line(99, 'x');
    EXPECT_EQ(std::count(lines.begin() + 1, lines.end(), flood_line), 60000);
}

TEST_F(SupervisorTest, WithoutAGuardTheLogSaysSoAndStopStillEndsTheTree) {
    test::TempDir dir;
    auto no_guard = std::make_shared<ProcessLauncher>("/nonexistent/velm-process-guard");
    Supervisor& s = make(no_guard);
    s.set_plan(fake_server({"--grandchildren", "3", "--pid-file", (dir / "tree").string()}));
    s.start(host());
    auto tree = test::wait_for_tree(dir / "tree", 5);
    ASSERT_EQ(tree.size(), 5u);
    ASSERT_TRUE(test::wait_until(
        [&] { return log().find(k_job_object_unavailable_line) != std::string::npos; }));
    auto lines = lines_of(log());
    EXPECT_TRUE(std::regex_match(lines[0], k_spawn_marker));
    s.stop();
    EXPECT_TRUE(test::alive_of(tree).empty());
}

TEST_F(SupervisorTest, AGuardLostWhileRunningIsReplacedAndTheLogSaysSo) {
    test::TempDir dir;
    auto launcher = std::make_shared<ProcessLauncher>(default_guard_helper());
    Supervisor& s = make(launcher);
    s.set_plan(fake_server({"--pid-file", (dir / "tree").string()}));
    s.start(host());
    ASSERT_EQ(test::wait_for_tree(dir / "tree", 1).size(), 1u);
    int dead_guard = static_cast<int>(*launcher->guard_pid());
    ::kill(dead_guard, SIGKILL);
    // The server went with its guard; nothing can tell its exit status, which backs off.
    ASSERT_TRUE(m_sleep->wait_for_holds(1));
    EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 1, 1000}));
    fs::remove(dir / "tree");
    m_sleep->release_one();
    auto tree = test::wait_for_tree(dir / "tree", 1);
    ASSERT_EQ(tree.size(), 1u);
    ASSERT_TRUE(
        test::wait_until([&] { return log().find(k_guard_replaced_line) != std::string::npos; }));
    EXPECT_EQ(log().find(k_job_object_assign_failed_line), std::string::npos);
    int new_guard = test::parent_of(tree[0].pid);
    EXPECT_EQ(new_guard, static_cast<int>(*launcher->guard_pid()));
    EXPECT_NE(new_guard, dead_guard);
    s.stop();
    EXPECT_TRUE(test::alive_of(tree).empty());
}

TEST_F(SupervisorTest, WhatACrashedServerLeftBehindEndsBeforeTheNextStart) {
    test::TempDir dir;
    Supervisor& s = make(std::make_shared<ProcessLauncher>(default_guard_helper()));
    auto pid_file = dir / "tree";
    s.set_plan(fake_server({"--grandchildren", "3", "--pid-file", pid_file.string(), "--exit-code",
                            "1", "--exit-after-ms", "200"}));
    s.start(host());
    std::vector<test::TreeProcess> all;
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        auto tree = test::wait_for_tree(pid_file, 5);
        ASSERT_EQ(tree.size(), 5u);
        all.insert(all.end(), tree.begin(), tree.end());
        ASSERT_TRUE(m_sleep->wait_for_holds(attempt));
        // Held before the next start: the detached grandchild in its own session included.
        EXPECT_TRUE(test::alive_of(all).empty())
            << test::alive_of(all).size() << " left alive after crash " << attempt;
        fs::remove(pid_file);
        m_sleep->release_one();
    }
}

constexpr const char* k_driver_variable = "VELM_SUPERVISOR_DRIVER_PID_FILE";

// Not a test of its own: the body of the process that the next tests kill.
TEST(SupervisorGuardDriver, RunsAServerTreeUntilKilled) {
    const char* pid_file = std::getenv(k_driver_variable);
    if (!pid_file)
        GTEST_SKIP() << "runs only as the driver of the SIGKILL tests";
    SupervisorOptions options;
    options.echo_output = false;
    Supervisor s(options);
    s.set_plan(fake_server({"--grandchildren", "3", "--pid-file", pid_file}));
    s.start(SupervisorHost{&app_identity(Role::Admin), nullptr});
    for (;;)
        ::pause();
}

// The driver above as a shell of its own, with its log in the test's home.
class ShellDriver {
public:
    explicit ShellDriver(const fs::path& pid_file) {
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e)
            env_strings.emplace_back(*e);
        env_strings.push_back(std::string(k_driver_variable) + "=" + pid_file.string());
        std::vector<char*> envp;
        for (auto& e : env_strings)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=SupervisorGuardDriver.RunsAServerTreeUntilKilled";
        char* argv[] = {self.data(), filter.data(), nullptr};
        if (::posix_spawn(&m_pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            m_pid = -1;
    }
    ~ShellDriver() { kill(); }
    ShellDriver(const ShellDriver&) = delete;
    ShellDriver& operator=(const ShellDriver&) = delete;

    pid_t pid() const { return m_pid; }
    void kill() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Waits until every process of the tree has ended, and says how long that took.
void expect_all_end(const std::vector<test::TreeProcess>& tree) {
    auto killed_at = std::chrono::steady_clock::now();
    bool gone = test::wait_until([&] { return test::alive_of(tree).empty(); }, 10s);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed_at);
    EXPECT_TRUE(gone) << test::alive_of(tree).size() << " of the tree still alive";
    std::cout << "tree gone " << took.count() << " ms after the SIGKILL\n";
}

TEST(SupervisorGuard, ASigkilledShellLeavesNoProcessOfTheServersTree) {
    test::IsolatedHome home;
    test::TempDir dir;
    ShellDriver driver(dir / "tree");
    ASSERT_GT(driver.pid(), 0);
    auto tree = test::wait_for_tree(dir / "tree", 5);
    ASSERT_EQ(tree.size(), 5u) << "the driver did not bring its server tree up";
    int guard = test::parent_of(tree[0].pid);
    ASSERT_GT(guard, 0);
    EXPECT_NE(guard, driver.pid()) << "the server is the guard's child, not the shell's";
    tree.push_back({guard, "guard"});
    ASSERT_EQ(test::alive_of(tree).size(), 6u);

    driver.kill();
    expect_all_end(tree);
}

TEST(SupervisorGuard, AfterItsGuardWasKilledASigkilledShellStillLeavesNothing) {
    test::IsolatedHome home;
    test::TempDir dir;
    ShellDriver driver(dir / "tree");
    ASSERT_GT(driver.pid(), 0);
    auto first = test::wait_for_tree(dir / "tree", 5);
    ASSERT_EQ(first.size(), 5u) << "the driver did not bring its server tree up";
    int first_guard = test::parent_of(first[0].pid);
    fs::remove(dir / "tree");
    ::kill(first_guard, SIGKILL);

    // The server died with its guard and is started again, after a second, under a new one.
    auto second = test::wait_for_tree(dir / "tree", 5);
    ASSERT_EQ(second.size(), 5u) << "no new server tree";
    int second_guard = test::parent_of(second[0].pid);
    EXPECT_NE(second_guard, first_guard);
    EXPECT_NE(second_guard, driver.pid()) << "the new server runs guarded";
    auto log = read_file(output_log_path(app_identity(Role::Admin)).value());
    EXPECT_NE(log.find(k_guard_replaced_line), std::string::npos) << log;

    // A grandchild that left the first server's session lost its parent with the guard and is
    // out of every reach; the rest of that tree ended before the second start.
    std::vector<test::TreeProcess> reachable;
    for (const auto& p : first) {
        if (p.role != "detached")
            reachable.push_back(p);
    }
    EXPECT_TRUE(test::alive_of(reachable).empty());
    for (const auto& p : first) {
        if (p.role == "detached")
            ::kill(p.pid, SIGKILL);
    }

    second.push_back({second_guard, "guard"});
    driver.kill();
    expect_all_end(second);
}

// A port of 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A fake server that listens on the port once it reports its listener up.
LaunchPlan listening_server(std::uint16_t port, std::vector<std::string> args = {}) {
    LaunchPlan plan{test::node_program(),
                    {test::fake_server_script().string(), "--port", std::to_string(port),
                     "--milestones", "db-open:ok,listen:ok"},
                    {},
                    std::nullopt};
    plan.args.insert(plan.args.end(), args.begin(), args.end());
    return plan;
}

// The probe with short intervals, counting its requests and the answers among them.
struct CountedProbe {
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> answered = std::make_shared<std::atomic<int>>(0);

    LivenessOptions options(std::uint16_t port, std::chrono::milliseconds timeout) const {
        LivenessOptions liveness;
        liveness.interval = 50ms;
        liveness.misses = 3;
        liveness.ask = [url = "http://127.0.0.1:" + std::to_string(port), timeout, asked = asked,
                        answered = answered](const std::atomic<bool>& give_up) {
            HealthVerdict verdict = ask_health(url, timeout, &give_up);
            ++*asked;
            bool ok = verdict == HealthVerdict::Healthy || verdict == HealthVerdict::Recovery;
            *answered += ok;
            return ok;
        };
        return liveness;
    }
};

const BootMilestone k_answer_failed{"answer", "fail", "the server stopped answering", std::nullopt};
const BootMilestone k_restarted{"answer", "restarted", std::nullopt,
                                "the server stopped answering"};

TEST_F(SupervisorTest, AServerThatStopsAnsweringIsEndedAndStartedAgainAsAfterACrash) {
    std::uint16_t port = free_port();
    CountedProbe probe;
    Supervisor& s = make(nullptr, probe.options(port, 300ms));
    s.set_plan(listening_server(port));
    s.start(host());
    ASSERT_TRUE(test::wait_until([&] { return *probe.answered >= 1; }));
    auto hung = s.process_id();
    ASSERT_TRUE(hung);
    // A stuck event loop looks the same from outside.
    ASSERT_EQ(::kill(static_cast<pid_t>(*hung), SIGSTOP), 0);

    ASSERT_TRUE(m_sleep->wait_for_holds(1)) << "the hung server was taken for a crash";
    EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 1, 1000}));
    EXPECT_FALSE(s.process_id());
    EXPECT_EQ(s.milestones().back(), k_answer_failed);
    std::regex marker(R"(--- stopped answering \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC missed=3 )"
                      R"(health checks; ending the server's tree ---)");
    EXPECT_EQ(count_matching(log(), marker), 1u) << log();
    EXPECT_EQ(::kill(static_cast<pid_t>(*hung), 0), -1) << "its tree is gone";

    int answered_before = *probe.answered;
    m_sleep->release_one();
    ASSERT_TRUE(test::wait_until([&] { return *probe.answered > answered_before; }));
    EXPECT_NE(s.process_id(), hung);
    auto milestones = s.milestones();
    EXPECT_NE(std::find(milestones.begin(), milestones.end(), k_restarted), milestones.end());
    EXPECT_EQ(payloads(), (std::vector<std::string>{"\"running\"", "\"backoff\"", "\"running\""}));
}

TEST_F(SupervisorTest, SlowAnswersDuringTheBootNeverCount) {
    std::uint16_t port = free_port();
    CountedProbe probe;
    Supervisor& s = make(nullptr, probe.options(port, 100ms));
    // Every answer takes longer than the probe waits: the server never answered in time once.
    s.set_plan(listening_server(port, {"--health", "slow", "--slow-ms", "3000"}));
    s.start(host());
    auto pid = s.process_id();
    ASSERT_TRUE(test::wait_until([&] { return *probe.asked >= 8; }));
    EXPECT_EQ(*probe.answered, 0);
    EXPECT_EQ(s.process_id(), pid);
    EXPECT_EQ(s.status().state, SupervisorState::Running);
    EXPECT_EQ(log().find("stopped answering"), std::string::npos);
    EXPECT_TRUE(m_sleep->delays().empty());
}

TEST_F(SupervisorTest, AStopWhileTheProbeWaitsOnAHungServerEndsEveryThreadAtOnce) {
    std::uint16_t port = free_port();
    CountedProbe probe;
    Supervisor& s = make(nullptr, probe.options(port, 20s));
    s.set_plan(listening_server(port));
    s.start(host());
    ASSERT_TRUE(test::wait_until([&] { return *probe.answered >= 1; }));
    int asked = *probe.asked;
    ::kill(static_cast<pid_t>(*s.process_id()), SIGSTOP);
    // Wait until the probe is in a request that will not be answered.
    std::this_thread::sleep_for(200ms);
    s.stop();
    ASSERT_TRUE(test::wait_until([&] { return s.active_threads() == 0; }, 5s))
        << "the probe gave its request up";
    EXPECT_GT(*probe.asked, asked);
    EXPECT_EQ(payloads(), std::vector<std::string>{"\"running\""});
}

} // namespace
} // namespace velm
