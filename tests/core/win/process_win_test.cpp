// Process control on Windows, against the Windows test child: output read by the shell's own
// pipe reader with CR LF endings, exit codes, arguments quoted by the Windows rules and read
// back by the child's own parse, environment and working folder, the system's error texts,
// stop() ending the tree, and the job object ending the children of a process that is killed.
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/platform/process.h"
#include "core/platform/system_info.h"
#include "core/server/output_log.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"
#include "tests/core/win/test_child.h"

#include <windows.h>

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

SpawnRequest child(std::vector<std::string> args) {
    return SpawnRequest{test::windows_test_child(), std::move(args), {}, std::nullopt};
}

struct Captured {
    std::string output;
    std::string error;
};

// Both pipes through the reader the supervisor uses, until the child's ends close.
Captured capture(SpawnedProcess& spawned) {
    Captured captured;
    std::thread output([&, pipe = std::move(spawned.output)]() mutable {
        run_pipe_reader(std::move(pipe), {[&](std::string_view text) { captured.output += text; },
                                          nullptr, nullptr});
    });
    run_pipe_reader(std::move(spawned.error),
                    {[&](std::string_view text) { captured.error += text; }, nullptr, nullptr});
    output.join();
    return captured;
}

Captured run(ProcessLauncher& launcher, const SpawnRequest& request, int expected_code = 0) {
    auto spawned = launcher.spawn(request);
    EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error());
    if (!spawned.ok())
        return {};
    Captured captured = capture(spawned.value());
    auto exit = spawned.value().child.wait();
    EXPECT_TRUE(exit.ok());
    if (exit.ok()) {
        EXPECT_EQ(exit.value().code, expected_code);
    }
    return captured;
}

// A handle that keeps the process's id from being reused until the test has looked.
struct Watched {
    int pid;
    HANDLE handle;
};

std::vector<Watched> watch(const std::vector<test::TreeProcess>& tree) {
    std::vector<Watched> watched;
    for (const auto& p : tree)
        watched.push_back({p.pid, OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                              FALSE, static_cast<DWORD>(p.pid))});
    return watched;
}

// The processes of the list that have not ended within the timeout; closes every handle.
std::vector<int> still_running(std::vector<Watched>& watched, DWORD timeout_ms) {
    std::vector<int> running;
    for (auto& w : watched) {
        if (w.handle && WaitForSingleObject(w.handle, timeout_ms) != WAIT_OBJECT_0)
            running.push_back(w.pid);
        if (w.handle)
            CloseHandle(w.handle);
        w.handle = nullptr;
    }
    return running;
}

class WindowsProcess : public ::testing::Test {
protected:
    ProcessLauncher m_launcher{fs::path{}};
};

TEST_F(WindowsProcess, OutputComesLineByLineWithTheCarriageReturnsRemoved) {
    auto spawned = m_launcher.spawn(child({"lines", "3"}));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    EXPECT_EQ(spawned.value().child.guard(), TreeGuard::Held);
    EXPECT_NE(spawned.value().child.pid(), 0u);
    Captured captured = capture(spawned.value());
    EXPECT_EQ(captured.output, "out 1\nout 2\nout 3\n");
    EXPECT_EQ(captured.error, "err 1\nerr 2\nerr 3\n");
    EXPECT_EQ(spawned.value().child.wait().value().code, 0);
}

TEST_F(WindowsProcess, ExitCodesComeBackUnchanged) {
    for (int code : {0, 86, 1, 255, 12345})
        run(m_launcher, child({"exit", std::to_string(code)}), code);
}

TEST_F(WindowsProcess, ArgumentsSurviveTheWindowsQuotingRules) {
    const std::vector<std::string> args = {
        "plain",
        "with space",
        "",
        "quote\"inside",
        "\"quoted\"",
        "trailing\\",
        "trailing space\\",
        "two\\\\",
        "back\\\\\"slashes before a quote",
        "C:\\Program Files\\Velm\\",
        "\\\\server\\share\\",
        "tab\there",
        "new\nline",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "--flag=a b",
        "%PATH%",
        "^&|<>",
    };
    std::vector<std::string> request = {"args"};
    request.insert(request.end(), args.begin(), args.end());
    std::string expected;
    for (const auto& a : args)
        expected += std::to_string(a.size()) + ":" + a + "\n";
    // The reader splits at "\n": the argument holding one comes back in two lines, as sent.
    EXPECT_EQ(run(m_launcher, child(request)).output, expected);
    // The shell's own reading of its arguments, which the update installer hands on.
    request[0] = "own-args";
    EXPECT_EQ(run(m_launcher, child(request)).output, expected);
}

TEST_F(WindowsProcess, ChildGetsTheEnvironmentWithNamesReplacedRegardlessOfCase) {
    test::ScopedEnv inherited("VELM_TEST_INHERITED", "kept");
    test::ScopedEnv replaced("VELM_TEST_REPLACED", "old");
    SpawnRequest request = child({});
    request.env = {{"VELM_TEST_ADDED", "added"}, {"velm_test_replaced", "new"}};
    const std::pair<const char*, const char*> cases[] = {
        {"VELM_TEST_INHERITED", "kept\n"},
        {"VELM_TEST_ADDED", "added\n"},
        {"VELM_TEST_REPLACED", "new\n"},
        {"VELM_TEST_ABSENT", "<unset>\n"},
    };
    for (const auto& [name, expected] : cases) {
        request.args = {"env", name};
        EXPECT_EQ(run(m_launcher, request).output, expected) << name;
    }
}

TEST_F(WindowsProcess, ChildRunsInTheRequestedFolder) {
    TempDir dir;
    fs::path named = dir.path() / path_from_text("f\xC3\xB6lder with space");
    fs::create_directories(named);
    fs::path folder = fs::canonical(named);
    SpawnRequest request = child({"cwd"});
    request.cwd = folder;
    std::string output = run(m_launcher, request).output;
    ASSERT_FALSE(output.empty());
    output.pop_back();
    EXPECT_TRUE(fs::equivalent(path_from_text(output), folder)) << output;
}

TEST_F(WindowsProcess, AProgramThatCannotStartGivesTheSystemsText) {
    TempDir dir;
    auto missing = m_launcher.spawn({dir / "missing.exe", {}, {}, std::nullopt});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().ends_with(" (os error 2)")) << missing.error();
    EXPECT_EQ(missing.error().find('\r'), std::string::npos);
    EXPECT_EQ(missing.error().find('\n'), std::string::npos);

    auto no_folder =
        m_launcher.spawn({test::windows_test_child(), {"exit", "0"}, {}, dir / "gone"});
    ASSERT_FALSE(no_folder.ok());
    EXPECT_TRUE(no_folder.error().ends_with(" (os error 267)") ||
                no_folder.error().ends_with(" (os error 3)"))
        << no_folder.error();
}

TEST_F(WindowsProcess, KillTreeEndsTheChildAndItsGrandchild) {
    TempDir dir;
    auto spawned = m_launcher.spawn(child({"tree", path_text(dir / "pids")}));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto tree = test::wait_for_tree(dir / "pids", 2);
    ASSERT_EQ(tree.size(), 2u);
    auto watched = watch(tree);
    EXPECT_EQ(still_running(watched, 0).size(), 0u + watched.size()) << "started";
    watched = watch(tree);

    spawned.value().child.kill_tree();
    auto exit = spawned.value().child.wait();
    ASSERT_TRUE(exit.ok());
    EXPECT_NE(exit.value().code, 0);
    EXPECT_EQ(still_running(watched, 5000), std::vector<int>{})
        << "no process of the tree may be left after stop";
}

TEST_F(WindowsProcess, TheJobObjectEndsTheChildrenOfAShellThatIsKilled) {
    TempDir dir;
    // The test child plays the shell: it starts a tree through its own launcher and job object.
    auto shell = m_launcher.spawn(child({"launch", path_text(dir / "pids")}));
    ASSERT_TRUE(shell.ok()) << shell.error();
    auto tree = test::wait_for_tree(dir / "pids", 2);
    ASSERT_EQ(tree.size(), 2u);
    auto watched = watch(tree);

    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, shell.value().child.pid());
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(TerminateProcess(process, 9));
    CloseHandle(process);
    EXPECT_EQ(shell.value().child.wait().value().code, 9);
    Captured said = capture(shell.value());
    EXPECT_EQ(said.output, "held\n");
    EXPECT_EQ(still_running(watched, 5000), std::vector<int>{})
        << "the killed shell's job object must end its children";
}

TEST(WindowsSystem, NamesItselfAndItsMachine) {
    EXPECT_EQ(system_name(), "windows");
    EXPECT_EQ(machine_name(), "x86_64");
    EXPECT_EQ(executable_file_name("node"), "node.exe");
}

} // namespace
} // namespace velm
