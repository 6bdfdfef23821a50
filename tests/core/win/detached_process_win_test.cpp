// Programs started detached on Windows, as the update installer is: not waited for, in no job,
// and waited for by id from outside.
#include "core/platform/detached_process.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "tests/core/test_support.h"
#include "tests/core/win/test_child.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(WindowsDetachedProcess, RunsOnItsOwnAndIsWaitedForById) {
    test::TempDir dir;
    fs::path runs = dir / "runs";
    auto pid = spawn_detached(test::windows_test_child(), {"exits", path_text(runs), "5"});
    ASSERT_TRUE(pid.ok()) << pid.error();
    EXPECT_NE(pid.value(), current_process_id());
    EXPECT_TRUE(wait_for_process_exit(pid.value(), 30s));
    EXPECT_EQ(test::read_file(runs), "run\n");
    // Gone by now, and an id that names no process counts as ended too.
    EXPECT_TRUE(wait_for_process_exit(pid.value(), 0ms));
}

TEST(WindowsDetachedProcess, StandsInNoJobAndOutlivesAWaitThatTimesOut) {
    auto pid = spawn_detached(test::windows_test_child(), {"sleep"});
    ASSERT_TRUE(pid.ok()) << pid.error();
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE, FALSE,
                                 pid.value());
    ASSERT_NE(process, nullptr);
    BOOL in_job = TRUE;
    EXPECT_TRUE(IsProcessInJob(process, nullptr, &in_job)) << GetLastError();
    EXPECT_FALSE(in_job) << "a detached program must not end with a job of the shell";
    EXPECT_FALSE(wait_for_process_exit(pid.value(), 200ms));
    TerminateProcess(process, 1);
    EXPECT_TRUE(wait_for_process_exit(pid.value(), 10s));
    CloseHandle(process);
}

TEST(WindowsDetachedProcess, AMissingProgramFailsWithTheSystemsText) {
    test::TempDir dir;
    auto pid = spawn_detached(dir / "missing.exe", {});
    ASSERT_FALSE(pid.ok());
    EXPECT_TRUE(pid.error().ends_with("(os error 2)")) << pid.error();
}

} // namespace
} // namespace velm
