// Process control on Linux: what a child is started with, how a failed start reads, that no
// descriptor leaks into other children, and that a tree ends whole: through kill_tree, through
// the guard when the shell's end goes away, and without a guard as far as that can reach.
#include "core/platform/process.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Guarded runs children under the guard helper. Direct passes a helper path that does not exist,
// so children report TreeGuard::Unavailable.
enum class Mode {
    Guarded,
    Direct,
};

// GoogleTest uses this to print the parameter in failure messages.
void PrintTo(Mode mode, std::ostream* out) {
    *out << (mode == Mode::Guarded ? "guarded" : "direct");
}

std::shared_ptr<ProcessLauncher> launcher_for(Mode mode) {
    return std::make_shared<ProcessLauncher>(mode == Mode::Guarded
                                                 ? default_guard_helper()
                                                 : fs::path("/nonexistent/velm-process-guard"));
}

// Everything until the end of input, or what came within the timeout.
std::string read_all(PipeReadEnd& pipe,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Each poll drains every chunk available at that moment. Polling stops on any status other
    // than Data or Empty, such as end of input. A timeout appends a marker, so the comparisons
    // fail with visible text.
    std::string text;
    char buffer[4096];
    bool ended = test::wait_until(
        [&] {
            for (;;) {
                PipeChunk chunk = pipe.read_now(buffer);
                if (chunk.status == PipeStatus::Data)
                    text.append(buffer, chunk.size);
                else
                    return chunk.status != PipeStatus::Empty;
            }
        },
        timeout);
    if (!ended)
        text += "<no end of input>";
    return text;
}

// The script follows -c, and any arguments appended later become $0, $1 and so on inside the
// script.
SpawnRequest shell(std::string script) {
    return SpawnRequest{"/bin/sh", {"-c", std::move(script)}, {}, std::nullopt};
}

// Every TEST_P below runs once per Mode.
class ProcessTest : public ::testing::TestWithParam<Mode> {
protected:
    std::shared_ptr<ProcessLauncher> m_launcher = launcher_for(GetParam());
    // The guard state a spawned child must report in the current mode.
    TreeGuard expected_guard() const {
        return GetParam() == Mode::Guarded ? TreeGuard::Held : TreeGuard::Unavailable;
    }
};

// One child reports everything it was started with. Arguments arrive as $0 and $1. Added and
// replaced variables override the inherited environment. The working folder is set. The child
// leads its own group and session, holds only descriptors 0 to 2, reads /dev/null, and has stderr
// kept apart from stdout.
TEST_P(ProcessTest, ChildGetsArgumentsEnvironmentFolderNullInputAndASessionOfItsOwn) {
    TempDir dir;
    test::ScopedEnv inherited("VELM_TEST_INHERITED", "kept");
    test::ScopedEnv replaced("VELM_TEST_REPLACED", "old");
    SpawnRequest request =
        shell("echo \"$0|$1\"; "
              "echo \"$VELM_TEST_ADDED|$VELM_TEST_REPLACED|$VELM_TEST_INHERITED\"; "
              "pwd -P; "
              "read -r stat < /proc/$$/stat; echo \"$$ ${stat#*) }\"; "
              // Straight to the output: with a pipe or a redirection the shell would hold more
              // descriptors of its own while ls reads its folder.
              "ls /proc/$$/fd; echo --; "
              "readlink /proc/$$/fd/0; "
              "echo 'to stderr' >&2");
    // Because sh -c takes the first argument after the script as $0, these two print as "first
    // arg|second".
    request.args.insert(request.args.end(), {"first arg", "second"});
    request.env = {{"VELM_TEST_ADDED", "/added"}, {"VELM_TEST_REPLACED", "/new"}};
    request.cwd = dir.path();

    auto spawned = m_launcher->spawn(request);
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    EXPECT_EQ(spawned.value().child.guard(), expected_guard());
    // Both pipes are read to their end before wait, so the child's output is complete before its
    // exit is collected.
    std::string out = read_all(spawned.value().output);
    std::string err = read_all(spawned.value().error);
    auto exit = spawned.value().child.wait();
    ASSERT_TRUE(exit.ok());
    EXPECT_EQ(exit.value().code, 0);

    std::istringstream lines(out);
    std::string args, env, cwd, stat, fds, input;
    std::getline(lines, args);
    std::getline(lines, env);
    std::getline(lines, cwd);
    std::getline(lines, stat);
    // The ls listing ends at the "--" line that the script echoes.
    for (std::string fd; std::getline(lines, fd) && fd != "--";)
        fds += fd + " ";
    std::getline(lines, input);
    EXPECT_EQ(args, "first arg|second");
    EXPECT_EQ(env, "/added|/new|kept");
    EXPECT_EQ(cwd, fs::canonical(dir.path()).string());
    // "<pid> <state> <ppid> <pgrp> <session> ...": leader of its own group and session.
    int pid = 0, ppid = 0, group = 0, session = 0;
    char state = 0;
    // The expansion ${stat#*) } strips everything up to the command name's closing parenthesis,
    // and echo puts $$ in front. The line therefore parses as pid, state, ppid, group and session.
    ASSERT_EQ(std::sscanf(stat.c_str(), "%d %c %d %d %d", &pid, &state, &ppid, &group, &session), 5)
        << stat;
    EXPECT_EQ(static_cast<std::uint32_t>(pid), spawned.value().child.pid());
    EXPECT_EQ(group, pid);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(fds, "0 1 2 ") << "only its standard streams are open";
    EXPECT_EQ(input, "/dev/null");
    EXPECT_EQ(err, "to stderr\n");
}

// Failed starts come back as errors with os_error_text strings. A missing program or a missing
// working folder gives error 2; a non-executable file or a folder gives error 13.
TEST_P(ProcessTest, AFailedStartIsAnErrorWithTheSystemsText) {
    TempDir dir;
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    const struct {
        const char* name;
        SpawnRequest request;
        const char* error;
    } cases[] = {
        {"missing program",
         {dir / "node", {}, {}, std::nullopt},
         "No such file or directory (os error 2)"},
        {"not executable",
         {dir / "not-executable", {}, {}, std::nullopt},
         "Permission denied (os error 13)"},
        {"a folder", {dir.path(), {}, {}, std::nullopt}, "Permission denied (os error 13)"},
        {"missing working folder",
         {"/bin/true", {}, {}, dir / "gone"},
         "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto spawned = m_launcher->spawn(c.request);
        ASSERT_FALSE(spawned.ok()) << c.name;
        EXPECT_EQ(spawned.error(), c.error) << c.name;
    }
}

// A normal exit sets the code. Death by a signal leaves the code empty and reports SIGKILL.
TEST_P(ProcessTest, ExitCodesAndSignalsAreTold) {
    auto coded = m_launcher->spawn(shell("exit 86"));
    auto killed = m_launcher->spawn(shell("kill -9 $$"));
    ASSERT_TRUE(coded.ok() && killed.ok());
    auto code = coded.value().child.wait();
    auto signal = killed.value().child.wait();
    ASSERT_TRUE(code.ok() && signal.ok());
    EXPECT_EQ(code.value().code, 86);
    EXPECT_FALSE(signal.value().code.has_value());
    EXPECT_EQ(signal.value().signal, SIGKILL);
}

// The second child sleeps 30 s. If it held the first child's write end, the first output would
// stay open past the 10 s timeout and gain the marker. Its descriptor listing must also show only
// 0, 1 and 2.
TEST_P(ProcessTest, NoOtherChildHoldsAChildsPipes) {
    auto first = m_launcher->spawn(shell("sleep 0.2; echo done"));
    auto second = m_launcher->spawn(SpawnRequest{"/bin/sleep", {"30"}, {}, std::nullopt});
    ASSERT_TRUE(first.ok() && second.ok());
    // Had the sleeper inherited the first child's write end, its output would not end for 30 s.
    EXPECT_EQ(read_all(first.value().output, std::chrono::seconds(10)), "done\n");

    std::set<std::string> fds;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(second.value().child.pid()) + "/fd"))
        fds.insert(entry.path().filename().string());
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));

    (void)first.value().child.wait();
    second.value().child.kill_tree();
    auto exit = second.value().child.wait();
    ASSERT_TRUE(exit.ok());
    EXPECT_EQ(exit.value().signal, SIGKILL);
}

// The fake server writes its tree's pids to a file: five processes, one of them in a session of
// its own. All must be gone as soon as kill_tree returns, which is checked without waiting.
TEST_P(ProcessTest, KillTreeEndsGrandchildrenAlsoThoseInASessionOfTheirOwn) {
    TempDir dir;
    fs::path pid_file = dir / "tree";
    auto spawned =
        m_launcher->spawn(SpawnRequest{test::node_program(),
                                       {test::fake_server_script().string(), "--no-listen",
                                        "--grandchildren", "3", "--pid-file", pid_file.string()},
                                       {},
                                       std::nullopt});
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto tree = test::wait_for_tree(pid_file, 5);
    ASSERT_EQ(tree.size(), 5u) << "server, detached, child, grandgrandchild, child";
    EXPECT_EQ(test::alive_of(tree).size(), 5u);

    spawned.value().child.kill_tree();
    EXPECT_TRUE(test::alive_of(tree).empty()) << "kill_tree returns once the tree is gone";
    auto exit = spawned.value().child.wait();
    ASSERT_TRUE(exit.ok());
    EXPECT_EQ(exit.value().signal, SIGKILL);
}

// The name generator gives each instance a readable suffix instead of an index.
INSTANTIATE_TEST_SUITE_P(Modes, ProcessTest, ::testing::Values(Mode::Guarded, Mode::Direct),
                         [](const auto& info) {
                             return info.param == Mode::Guarded ? "Guarded" : "Direct";
                         });

// A server that starts something in a new session and exits: the orphan comes to the guard.
SpawnRequest orphan_maker() {
    // setsid runs sleep in a new session in the background, with its streams detached, so the
    // shell's output ends when the shell exits. echo $! prints the sleeper's pid, and the shell
    // then exits, leaving sleep orphaned.
    return shell("setsid /bin/sleep 30 </dev/null >/dev/null 2>&1 & echo $!");
}

// Reads to the end, reaps the shell, then parses the pid. atoi gives 0 for unusable text, which
// the callers reject with ASSERT_GT.
int read_orphan(SpawnedProcess& spawned) {
    std::string out = read_all(spawned.output);
    (void)spawned.child.wait();
    return std::atoi(out.c_str());
}

// The orphan is re-parented to the guard, not to init. kill_tree still ends it after the server
// process itself has exited.
TEST(ProcessGuard, OrphansOfAServerStayWithTheGuardAndEndWithItsTree) {
    auto launcher = launcher_for(Mode::Guarded);
    auto spawned = launcher->spawn(orphan_maker());
    ASSERT_TRUE(spawned.ok());
    ASSERT_EQ(spawned.value().child.guard(), TreeGuard::Held);
    int orphan = read_orphan(spawned.value());
    ASSERT_GT(orphan, 0);
    ASSERT_TRUE(launcher->guard_pid().has_value());
    EXPECT_TRUE(test::wait_until([&] {
        return test::parent_of(orphan) == static_cast<int>(*launcher->guard_pid());
    })) << "re-parented to the guard, not to init";
    ASSERT_TRUE(proc::alive(orphan));

    // The server itself is gone; its tree still ends.
    spawned.value().child.kill_tree();
    EXPECT_FALSE(proc::alive(orphan));
}

// Once the guard is killed, the orphan gets another parent outside our processes. kill_tree must
// end it even so.
TEST(ProcessGuard, WhatOutlivesAKilledGuardStillEndsWithItsTree) {
    auto launcher = launcher_for(Mode::Guarded);
    auto spawned = launcher->spawn(orphan_maker());
    ASSERT_TRUE(spawned.ok());
    int orphan = read_orphan(spawned.value());
    ASSERT_GT(orphan, 0);
    int guard = static_cast<int>(*launcher->guard_pid());
    ASSERT_TRUE(test::wait_until([&] { return test::parent_of(orphan) == guard; }));
    // Killed from outside: the orphan goes on to init, out of the session and without a parent
    // of ours.
    ::kill(guard, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return test::parent_of(orphan) != guard; }));
    ASSERT_TRUE(proc::alive(orphan));

    spawned.value().child.kill_tree();
    EXPECT_FALSE(proc::alive(orphan));
}

// The spawn runs on a thread that is joined at once. 100 ms later both the guard and the child
// must still be alive.
TEST(ProcessGuard, OutlivesTheThreadThatStartedIt) {
    // The reason PR_SET_PDEATHSIG is no guard: it fires when the forking thread ends.
    auto launcher = launcher_for(Mode::Guarded);
    std::optional<Result<SpawnedProcess>> spawned;
    std::thread([&] {
        spawned.emplace(launcher->spawn(SpawnRequest{"/bin/sleep", {"30"}, {}, std::nullopt}));
    }).join();
    ASSERT_TRUE(spawned->ok());
    ASSERT_EQ(spawned->value().child.guard(), TreeGuard::Held);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(proc::alive(static_cast<int>(*launcher->guard_pid())));
    EXPECT_TRUE(proc::alive(static_cast<int>(spawned->value().child.pid())));
    spawned->value().child.kill_tree();
}

// The seven pids are the orphan, the five-process tree and the guard. The inner scope drops the
// spawn results. Releasing the launcher then has to end all seven by the time reset returns, with
// no waiting afterwards.
TEST(ProcessGuard, WhenTheShellsEndClosesEveryTreeEnds) {
    TempDir dir;
    auto launcher = launcher_for(Mode::Guarded);
    std::vector<int> pids;
    {
        auto orphaned = launcher->spawn(orphan_maker());
        auto tree = launcher->spawn(
            SpawnRequest{test::node_program(),
                         {test::fake_server_script().string(), "--no-listen", "--grandchildren",
                          "3", "--pid-file", (dir / "tree").string()},
                         {},
                         std::nullopt});
        ASSERT_TRUE(orphaned.ok() && tree.ok());
        pids.push_back(read_orphan(orphaned.value()));
        for (const auto& p : test::wait_for_tree(dir / "tree", 5))
            pids.push_back(p.pid);
        pids.push_back(static_cast<int>(*launcher->guard_pid()));
        ASSERT_EQ(pids.size(), 7u);
        for (int pid : pids)
            ASSERT_TRUE(proc::alive(pid)) << pid;
    }
    // The last handle on the guard's socket goes; the launcher waits for the guard to finish.
    launcher.reset();
    for (int pid : pids)
        EXPECT_FALSE(proc::alive(pid)) << pid;
}

// After the guard is killed, waiting on its child fails and the child dies. The next spawn starts
// a new guard and reports guard_replaced once; the spawn after it does not. The new guard parents
// both new children.
TEST(ProcessGuard, AGuardThatDiedIsReapedAndReplacedAtTheNextSpawn) {
    auto launcher = launcher_for(Mode::Guarded);
    auto held = launcher->spawn(SpawnRequest{"/bin/sleep", {"30"}, {}, std::nullopt});
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(held.value().child.guard(), TreeGuard::Held);
    EXPECT_FALSE(held.value().guard_replaced);
    int dead_guard = static_cast<int>(*launcher->guard_pid());
    ::kill(dead_guard, SIGKILL);
    EXPECT_FALSE(held.value().child.wait().ok()) << "nobody is left to tell the exit status";
    EXPECT_TRUE(test::wait_until([&] { return !proc::alive(held.value().child.pid()); }));

    auto first = launcher->spawn(SpawnRequest{"/bin/sleep", {"30"}, {}, std::nullopt});
    auto later = launcher->spawn(SpawnRequest{"/bin/sleep", {"30"}, {}, std::nullopt});
    ASSERT_TRUE(first.ok() && later.ok());
    EXPECT_EQ(first.value().child.guard(), TreeGuard::Held);
    EXPECT_TRUE(first.value().guard_replaced);
    EXPECT_EQ(later.value().child.guard(), TreeGuard::Held);
    EXPECT_FALSE(later.value().guard_replaced);
    int new_guard = static_cast<int>(*launcher->guard_pid());
    EXPECT_NE(new_guard, dead_guard);
    // An entry with the dead guard's pid whose parent is this process would be an unreaped zombie.
    for (const auto& entry : proc::scan())
        EXPECT_FALSE(entry.pid == dead_guard && entry.parent == ::getpid()) << "left a zombie";
    for (auto* spawned : {&first.value(), &later.value()}) {
        EXPECT_EQ(test::parent_of(static_cast<int>(spawned->child.pid())), new_guard);
        spawned->child.kill_tree();
        EXPECT_FALSE(proc::alive(static_cast<int>(spawned->child.pid())));
        EXPECT_EQ(spawned->child.wait().value().signal, SIGKILL);
    }
}

} // namespace
} // namespace velm
