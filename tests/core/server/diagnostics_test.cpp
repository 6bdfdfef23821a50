// The diagnostics report: its exact lines per role, the log section, and where
// it is written.
#include "core/server/diagnostics.h"

#include "core/identity/config.h"
#include "core/platform/system_info.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using test::IsolatedHome;
using test::read_file;
using test::write_file;

// Fixed time in seconds since the epoch; every expected file name and "Generated at" line below is
// derived from it.
constexpr std::int64_t k_when = 1788956039; // 2026-09-09 12:13:59 UTC
// Contains colons and parentheses, so the report is shown to take the sandbox text verbatim.
constexpr std::string_view k_no_sandbox =
    "off (bubblewrap could not start: bwrap: setting up uid map: Permission denied)";

// Built from the same functions the report uses, so the expected text matches on any machine.
std::string system_line() {
    return "System: " + system_name() + " " + machine_name() + "\n";
}

// value() assumes the log path resolves, which holds under IsolatedHome.
std::filesystem::path log_path(Role role) {
    return output_log_path(app_identity(role)).value();
}

// A client report ends at the supervisor line. The name is
// velm-diagnostics-<role>-<yyyymmdd-hhmmss>.txt in UTC and the file goes to the Desktop. Without a
// configuration the URL reads "not set"; the service manager is "none" when no text is passed;
// k_not_supervised renders as "not supervised".
TEST(DiagnosticsReport, ClientReportHasNoLogSection) {
    IsolatedHome home;
    auto name = save_diagnostics_at(app_identity(Role::Client), Role::Client, k_not_supervised,
                                    k_no_sandbox, k_when);
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(name.value(), "velm-diagnostics-client-20260909-121359.txt");
    EXPECT_EQ(read_file(home.home() / "Desktop" / name.value()),
              "Velm shell diagnostics\n"
              "Generated at: 2026-09-09 12:13:59 UTC\n"
              "Role: client\n"
              "Shell version: 2.0.0\n" +
                  system_line() + "Web content sandbox: " + std::string(k_no_sandbox) +
                  "\n"
                  "Service manager: none\n"
                  "Server URL: not set\n"
                  "Supervisor: not supervised\n");
}

TEST(DiagnosticsReport, AdminReportFallsBackToTheLocalServerAndListsNoArchives) {
    IsolatedHome home;
    write_file(log_path(Role::Admin), "");
    auto name =
        save_diagnostics_at(app_identity(Role::Admin), Role::Admin, "not-started", "on", k_when);
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(read_file(home.home() / "Desktop" / name.value()),
              "Velm shell diagnostics\n"
              "Generated at: 2026-09-09 12:13:59 UTC\n"
              "Role: admin\n"
              "Shell version: 2.0.0\n" +
                  system_line() +
                  "Web content sandbox: on\n"
                  "Service manager: none\n"
                  "Server URL: http://127.0.0.1:4200\n"
                  "Supervisor: not-started\n"
                  "\n"
                  "Server output log: " +
                  log_path(Role::Admin).string() +
                  "\n"
                  "Archives:\n"
                  "  none\n"
                  "\n"
                  "Last 65536 bytes of server output:\n"
                  "\n");
}

TEST(DiagnosticsReport, AdminReportListsArchivesInOrderAndKeepsWholeLinesOfTheTail) {
    IsolatedHome home;
    // A configured URL replaces the local fallback; the launch mode is left unset.
    ASSERT_TRUE(
        save_config_file(app_identity(Role::Admin), {"http://10.0.0.9:4200", std::nullopt}));
    auto log = log_path(Role::Admin);
    // Archives are written out of order with sizes equal to their lengths. Only a plain numeric
    // suffix such as ".5" marks an archive, so ".x" and ".3.old" are left out; the rest are listed
    // by number with file name and size.
    write_file(log.string() + ".5", std::string(5, 'e'));
    write_file(log.string() + ".1", std::string(1, 'a'));
    write_file(log.string() + ".2", std::string(22, 'b'));
    write_file(log.string() + ".x", "not an archive");
    write_file(log.string() + ".3.old", "not an archive");
    // 70000 bytes: the window of the last 65536 starts inside the first line,
    // which is dropped.
    std::string first(69990, 'p');
    // 69990 + 1 + 9 = 70000 bytes, so the 65536-byte window starts at byte 4464, inside the run of
    // 'p'; that partial line is dropped and "last line" gets its closing line break.
    write_file(log, first + "\nlast line");

    auto name =
        save_diagnostics_at(app_identity(Role::Admin), Role::Admin, "backoff", "on", k_when);
    ASSERT_TRUE(name.ok()) << name.error();
    std::string report = read_file(home.home() / "Desktop" / name.value());
    EXPECT_NE(report.find("Server URL: http://10.0.0.9:4200\nSupervisor: backoff\n"),
              std::string::npos);
    EXPECT_NE(report.find("Archives:\n"
                          "  server-output.log.1 (1 bytes)\n"
                          "  server-output.log.2 (22 bytes)\n"
                          "  server-output.log.5 (5 bytes)\n"
                          "\n"),
              std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("Last 65536 bytes of server output:\nlast line\n")) << report;
}

// render_report works on a snapshot alone, without touching files; the later checks show "running"
// is the supervisor state and the nullopt the server URL.
TEST(DiagnosticsReport, RenderingEndsTheTailWithOneLineBreak) {
    DiagnosticsSnapshot s{"t",  "admin",      "2.0.0", "linux", "x86_64", "running",
                          "on", std::nullopt, "/log",  {},      "a\nb\n"};
    EXPECT_TRUE(render_report(s).ends_with("output:\na\nb\n"));
    // A tail without a final line break gets one; one already there is not doubled.
    s.tail = "a\nb";
    EXPECT_TRUE(render_report(s).ends_with("output:\na\nb\n"));
    // Without a log path there is no log section at all, even for admin with a tail present.
    s.log_path.reset();
    EXPECT_TRUE(render_report(s).ends_with("Supervisor: running\n"));
    EXPECT_NE(render_report(s).find("Server URL: not set\n"), std::string::npos);
}

// The text passed last replaces "none" on the line after the sandbox line; every other line is as
// in a report without it.
TEST(DiagnosticsReport, ServiceManagerLineFollowsTheSandboxLineAndLeavesTheRest) {
    IsolatedHome home;
    const std::string managed = "systemd (velm-tv.service), restarted 2 times in the last hour";
    auto name = save_diagnostics_at(app_identity(Role::Tv), Role::Tv, k_not_supervised, "on",
                                    k_when, managed);
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(read_file(home.home() / "Desktop" / name.value()),
              "Velm shell diagnostics\n"
              "Generated at: 2026-09-09 12:13:59 UTC\n"
              "Role: tv\n"
              "Shell version: 2.0.0\n" +
                  system_line() +
                  "Web content sandbox: on\n"
                  "Service manager: " +
                  managed +
                  "\n"
                  "Server URL: not set\n"
                  "Supervisor: not supervised\n");
}

// The name depends only on role and time, so a second save in the same second overwrites the
// first; the changed URL proves the file holds the second report.
TEST(DiagnosticsSave, TwoReportsInOneSecondShareTheNameAndTheSecondWins) {
    IsolatedHome home;
    auto first =
        save_diagnostics_at(app_identity(Role::Tv), Role::Tv, k_not_supervised, "on", k_when);
    ASSERT_TRUE(save_config_file(app_identity(Role::Tv), {"http://second", std::nullopt}));
    auto second =
        save_diagnostics_at(app_identity(Role::Tv), Role::Tv, k_not_supervised, "on", k_when);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(first.value(), second.value());
    EXPECT_NE(read_file(home.home() / "Desktop" / second.value()).find("http://second"),
              std::string::npos);
}

TEST(DiagnosticsSave, FailuresGiveTheirTexts) {
    IsolatedHome home;
    const AppIdentity& tv = app_identity(Role::Tv);
    // Without a time the save fails with this exact text.
    EXPECT_EQ(save_diagnostics_at(tv, Role::Tv, k_not_supervised, "on", std::nullopt).error(),
              "second time provided was later than self");

    // A regular file at the Desktop path blocks creating the folder; the exact text varies by
    // platform, so a helper checks it.
    write_file(home.home() / "Desktop", "a file where the Desktop should be");
    auto blocked = save_diagnostics_at(tv, Role::Tv, k_not_supervised, "on", k_when);
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(test::is_file_in_the_way_text(blocked.error())) << blocked.error();

    // A folder where the report should be.
    std::filesystem::remove(home.home() / "Desktop");
    // A folder with the report's own name blocks writing the file.
    std::filesystem::create_directories(home.home() / "Desktop" /
                                        diagnostics_file_name(Role::Tv, k_when));
    EXPECT_EQ(save_diagnostics_at(tv, Role::Tv, k_not_supervised, "on", k_when).error(),
              test::folder_in_the_way_text());

    // The remaining check needs known folders that follow environment variables.
    if (!test::known_folders_follow_environment())
        GTEST_SKIP() << "the Windows known folders cannot be made undeterminable from a test";
    // With HOME unset the Desktop cannot be found, and the save fails with "unknown path".
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(save_diagnostics_at(tv, Role::Tv, k_not_supervised, "on", k_when).error(),
              "unknown path");
}

// The Desktop comes from XDG_DESKTOP_DIR, but with neither XDG_DATA_HOME nor HOME the log path
// cannot be resolved; the admin report is still saved, ending at the supervisor line.
TEST(DiagnosticsSave, AdminWithoutALogFolderWritesNoLogSection) {
    if (!test::known_folders_follow_environment())
        GTEST_SKIP() << "the Windows known folders cannot be made undeterminable from a test";
    IsolatedHome home;
    test::ScopedEnv desktop("XDG_DESKTOP_DIR", (home.root() / "desk").string());
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv no_home("HOME", std::nullopt);
    auto name =
        save_diagnostics_at(app_identity(Role::Admin), Role::Admin, "running", "on", k_when);
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_TRUE(read_file(home.root() / "desk" / name.value()).ends_with("Supervisor: running\n"));
}

// The time is rendered in UTC with every field zero-padded: 0 gives 19700101-000000.
TEST(DiagnosticsFileName, IsRoleAndUtcTimeZeroPadded) {
    EXPECT_EQ(diagnostics_file_name(Role::Admin, k_when),
              "velm-diagnostics-admin-20260909-121359.txt");
    EXPECT_EQ(diagnostics_file_name(Role::Tv, 0), "velm-diagnostics-tv-19700101-000000.txt");
}

} // namespace
} // namespace velm
