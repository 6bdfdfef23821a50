// The supervisor on Windows with the test child as its server: exit codes 0, 86 and others
// drive it, the server's output reaches the log without carriage returns, and stop() ends the
// server's whole tree through taskkill.
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/server/output_log.h"
#include "core/server/supervisor.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"
#include "tests/core/win/test_child.h"

#include <windows.h>

#include <condition_variable>
#include <gtest/gtest.h>

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// A plan that runs the test child with the given arguments and leaves the other fields empty.
LaunchPlan child_plan(std::vector<std::string> args) {
    return LaunchPlan{test::windows_test_child(), std::move(args), {}, std::nullopt};
}

// Back-off sleeps wait here until the test ends, so a failing server is not restarted.
class Gate {
public:
    // Records the delay and blocks the caller until open() is called; once open, later holds
    // return at once.
    void hold(std::chrono::milliseconds delay) {
        std::unique_lock lock(m_mutex);
        m_delays.push_back(delay);
        m_opened.wait(lock, [&] { return m_open; });
    }
    // notify_all under the lock wakes every sleeper held so far.
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    // Returns a copy, so the caller reads the delays without holding the lock.
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(m_mutex);
        return m_delays;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
    std::vector<std::chrono::milliseconds> m_delays;
};

class WindowsSupervisor : public ::testing::Test {
protected:
    // The sleep lambda holds its own shared_ptr to the gate, so a back-off thread still waiting
    // keeps the gate alive; a second call replaces the earlier supervisor.
    Supervisor& make(LaunchPlan plan) {
        SupervisorOptions options;
        options.sleep = [gate = m_gate](std::chrono::milliseconds d) { gate->hold(d); };
        options.echo_output = false;
        m_supervisor = std::make_unique<Supervisor>(options);
        m_supervisor->set_plan(std::move(plan));
        return *m_supervisor;
    }
    // Events go to the recording sink, which the tests read back as payloads.
    SupervisorHost host() const { return SupervisorHost{&app_identity(Role::Admin), m_events}; }
    // value() throws if no log path can be found for the Admin identity.
    std::string log() const {
        return read_file(output_log_path(app_identity(Role::Admin)).value());
    }
    bool wait_for(SupervisorState state) {
        return test::wait_until([&] { return m_supervisor->status().state == state; });
    }

    // stop comes before open so that a released back-off sleep finds the server stopped instead of
    // starting it again; only then are the threads awaited.
    void TearDown() override {
        if (!m_supervisor)
            return;
        m_supervisor->stop();
        m_gate->open();
        EXPECT_TRUE(test::wait_until([&] { return m_supervisor->active_threads() == 0; }));
    }

    test::IsolatedHome m_home;
    test::TempDir m_dir;
    std::shared_ptr<test::RecordingSink> m_events = std::make_shared<test::RecordingSink>();
    std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
    std::unique_ptr<Supervisor> m_supervisor;
};

// The runs file counts starts: the first run ends with 86, the second and any later one with 0.
TEST_F(WindowsSupervisor, ExitCode86RestartsAtOnceAndZeroLeavesItStopped) {
    fs::path runs = m_dir / "runs";
    Supervisor& s = make(child_plan({"exits", path_text(runs), "86", "0"}));
    s.start(host());
    ASSERT_TRUE(wait_for(SupervisorState::Stopped));
    EXPECT_EQ(read_file(runs), "run\nrun\n");
    EXPECT_EQ(m_events->payloads(), (std::vector<std::string>{"\"running\"", "\"starting\"",
                                                              "\"running\"", "\"stopped\""}));
    // Starting a server that ended with 0 runs nothing, so the file keeps two lines.
    s.start(host());
    EXPECT_EQ(read_file(runs), "run\nrun\n") << "a stopped server stays down";
}

TEST_F(WindowsSupervisor, AnotherExitCodeBacksOffForOneSecond) {
    Supervisor& s = make(child_plan({"exit", "3"}));
    s.start(host());
    ASSERT_TRUE(wait_for(SupervisorState::Backoff));
    // After one failure the status carries 1 and 1000, the same one-second delay the gate records.
    EXPECT_EQ(s.status(), (SupervisorStatus{SupervisorState::Backoff, 1, 1000}));
    // The sleep reaches the gate a little after the state changes, hence the wait.
    ASSERT_TRUE(test::wait_until([&] { return !m_gate->delays().empty(); }));
    EXPECT_EQ(m_gate->delays().front(), std::chrono::milliseconds(1000));
}

TEST_F(WindowsSupervisor, TheServersLinesReachTheLogWithoutCarriageReturns) {
    Supervisor& s = make(child_plan({"lines", "2"}));
    s.start(host());
    ASSERT_TRUE(wait_for(SupervisorState::Stopped));
    // Waiting for the threads lets the readers write every line to the log first.
    ASSERT_TRUE(test::wait_until([&] { return s.active_threads() == 0; }));
    std::string text = log();
    // The leading newline makes each match a whole line.
    EXPECT_NE(text.find("\nout 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nerr 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The job object took the child: no fallback line.
    EXPECT_EQ(text.find("relying on taskkill only"), std::string::npos) << text;
}

TEST_F(WindowsSupervisor, StopEndsTheWholeTreeOfTheServer) {
    fs::path pids = m_dir / "pids";
    Supervisor& s = make(child_plan({"tree", path_text(pids)}));
    s.start(host());
    ASSERT_TRUE(wait_for(SupervisorState::Running));
    auto tree = test::wait_for_tree(pids, 2);
    ASSERT_EQ(tree.size(), 2u);
    // Handles opened before stop keep the child's and grandchild's ids from being reused while the
    // test waits.
    std::vector<HANDLE> handles;
    for (const auto& p : tree)
        handles.push_back(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid)));

    s.stop();
    for (std::size_t i = 0; i < handles.size(); ++i) {
        ASSERT_NE(handles[i], nullptr);
        EXPECT_EQ(WaitForSingleObject(handles[i], 5000), WAIT_OBJECT_0)
            << tree[i].role << " " << tree[i].pid << " outlived stop";
        CloseHandle(handles[i]);
    }
    // A stop is no crash: nothing backs off or is started again, and every thread ends.
    EXPECT_TRUE(test::wait_until([&] { return s.active_threads() == 0; }));
    // By this expectation, stop leaves the reported state at Running rather than moving it to
    // Backoff or Stopped.
    EXPECT_EQ(s.status().state, SupervisorState::Running);
}

} // namespace
} // namespace velm
