// The launch plan: joining, verbatim prefixes, mode selection and the exact plans of both modes.
#include "core/platform/system_info.h"
#include "core/server/launch_plan.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::IsolatedHome;
using test::TempDir;
using test::write_file;

// The system's separator: what joining inserts ("\\" on Windows, where "/" separates too).
const std::string S(1, static_cast<char>(fs::path::preferred_separator));
// The runtime's file name: "node", "node.exe" on Windows.
const std::string k_node = executable_file_name("node");

// join_path adds the system separator between folder and component unless the folder is empty or
// already ends in a separator; "/" counts as one everywhere. Neither part is normalised: ".."
// stays and a component's own "/" is kept.
TEST(LaunchPlanJoin, InsertsOneSeparatorUnlessTheFolderIsEmptyOrEndsInOne) {
    const struct {
        std::string dir;
        std::string component;
        std::string expected;
    } cases[] = {
        {"/opt/velm", "node", "/opt/velm" + S + "node"},
        {"/opt/velm/", "node", "/opt/velm/node"},
        {"/opt/velm" + S, "node", "/opt/velm" + S + "node"},
        {"", "node", "node"},
        {"", "server", "server"},
        {"/srv/shop", "node_modules/.bin/tsx", "/srv/shop" + S + "node_modules/.bin/tsx"},
        {"/a/../b", "c", "/a/../b" + S + "c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(join_path(c.dir, c.component).string(), c.expected)
            << c.dir << " + " << c.component;
}

TEST(LaunchPlanVerbatim, OnlyTheDriveLetterFormLosesItsPrefix) {
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {R"(\\?\C:\Apps\Shell)", R"(C:\Apps\Shell)"},
        {R"(\\?\d:\data\Velm)", R"(d:\data\Velm)"},
        {R"(\\?\C:)", "C:"},
        {R"(\\?\UNC\host\share)", R"(\\?\UNC\host\share)"},
        {R"(\\?\)", R"(\\?\)"},
        {R"(\\?\C)", R"(\\?\C)"},
        {R"(\\?\1:\x)", R"(\\?\1:\x)"},
        {R"(\\?\CC:\x)", R"(\\?\CC:\x)"},
        {"\\\\?\\\xC3\xA9:\\x", "\\\\?\\\xC3\xA9:\\x"}, // a letter, but not ASCII
        {"\\\\?\\C:\\\xFF", "\\\\?\\C:\\\xFF"},         // not UTF-8 as a whole
        {R"(C:\Apps)", R"(C:\Apps)"},
        {"/home/shop/.local/share/Velm", "/home/shop/.local/share/Velm"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_verbatim_prefix(c.path), c.expected) << c.path;
    // The path overload follows the same rule.
    EXPECT_EQ(strip_verbatim_path(fs::path(R"(\\?\C:\x)")), fs::path(R"(C:\x)"));
}

// A configured mode always wins. Otherwise Bundled is chosen only when a regular file named like
// the runtime is in the executable's folder; a folder of that name or a missing folder gives Dev.
TEST(LaunchPlanMode, ConfigurationDecidesElseTheRuntimeBesideTheExecutable) {
    TempDir with_file, with_folder, without;
    // Only the file's presence matters, not its contents.
    write_file(with_file / k_node, "#!/bin/sh\n");
    fs::create_directories(with_folder / k_node);
    const struct {
        const char* name;
        std::optional<ServerLaunch> configured;
        fs::path executable_dir;
        ServerLaunch expected;
    } cases[] = {
        {"runtime beside", std::nullopt, with_file.path(), ServerLaunch::Bundled},
        {"nothing beside", std::nullopt, without.path(), ServerLaunch::Dev},
        {"a folder named like the runtime", std::nullopt, with_folder.path(), ServerLaunch::Dev},
        {"dev forced over a runtime", ServerLaunch::Dev, with_file.path(), ServerLaunch::Dev},
        {"bundled forced without one", ServerLaunch::Bundled, without.path(),
         ServerLaunch::Bundled},
        {"folder that does not exist", std::nullopt, without / "gone", ServerLaunch::Dev},
    };
    for (const auto& c : cases)
        EXPECT_EQ(select_launch_mode(c.configured, c.executable_dir), c.expected) << c.name;
}

TEST(LaunchPlanContents, BundledRunsTheRuntimeOnTheCompiledServerInTheDataFolder) {
    // Folders in order: executable, resources, data, development server, as the plan below uses
    // them.
    LaunchDirs dirs{"/opt/velm", "/opt/velm/res", "/home/u/.local/share/Velm", "/src/server"};
    // The runtime beside the executable runs main.js from the resources; env lists UI_DIST_DIR,
    // MEDIA_DIR and DB_PATH in that order; the working folder is the data folder.
    LaunchPlan expected{
        .program = "/opt/velm" + S + k_node,
        .args = {"--conditions=velm-dist", "--enable-source-maps",
                 "/opt/velm/res" + S + "server" + S + "dist" + S + "src" + S + "main.js"},
        .env = {{"UI_DIST_DIR", "/opt/velm/res" + S + "ui"},
                {"MEDIA_DIR", "/opt/velm/res" + S + "media"},
                {"DB_PATH", "/home/u/.local/share/Velm" + S + "shop.db"}},
        .cwd = fs::path("/home/u/.local/share/Velm"),
    };
    EXPECT_EQ(launch_plan_for(ServerLaunch::Bundled, dirs), expected);
}

TEST(LaunchPlanContents, BundledWithFoldersMissingFallsBackToRelativePaths) {
    // Joining onto empty folders leaves each component alone, so every path in the plan is
    // relative.
    LaunchPlan plan = launch_plan_for(ServerLaunch::Bundled, LaunchDirs{"", "", "", "/src/server"});
    EXPECT_EQ(plan.program, fs::path(k_node));
    EXPECT_EQ(plan.args.back(), "server" + S + "dist" + S + "src" + S + "main.js");
    ASSERT_EQ(plan.env.size(), 3u);
    EXPECT_EQ(plan.env[0].second, fs::path("ui"));
    EXPECT_EQ(plan.env[1].second, fs::path("media"));
    EXPECT_EQ(plan.env[2].second, fs::path("shop.db"));
    // Present but empty: the supervisor refuses to start it.
    ASSERT_TRUE(plan.cwd.has_value());
    EXPECT_TRUE(plan.cwd->empty());
}

// The runner under node_modules runs "watch src/main.ts" in the server folder, with no environment
// entries and the path kept unnormalised.
TEST(LaunchPlanContents, DevRunsTheCheckoutsSourceRunnerInWatchMode) {
    LaunchPlan expected{
        .program = "/src/core/../../../server" + S + "node_modules/.bin/tsx",
        .args = {"watch", "src/main.ts"},
        .env = {},
        .cwd = fs::path("/src/core/../../../server"),
    };
    EXPECT_EQ(launch_plan_for(ServerLaunch::Dev,
                              LaunchDirs{"/opt", "/opt/res", "/data", "/src/core/../../../server"}),
              expected);
    // A default plan has no working folder at all and counts as empty().
    EXPECT_FALSE(LaunchPlan{}.cwd.has_value());
    EXPECT_TRUE(LaunchPlan{}.empty());
}

TEST(LaunchPlanContents, DevWithoutACheckoutNamesTheRunnerAndKeepsTheShellsFolder) {
    // A release build: a configured dev start must fail on the missing runner, not on a
    // working folder that reads as an unresolved data folder.
    LaunchPlan plan = launch_plan_for(ServerLaunch::Dev, LaunchDirs{"/opt", "/opt", "/data", ""});
    // The runner path is relative and the working folder absent, not empty.
    EXPECT_EQ(plan.program, fs::path("node_modules/.bin/tsx"));
    EXPECT_FALSE(plan.cwd.has_value());
}

// resolve_launch_plan reads the saved mode and creates <data home>/Velm before using it. The
// passed folder supplies the resources, as main.js shows.
TEST(LaunchPlanResolve, ConfiguredBundledCreatesTheDataFolderAndUsesIt) {
    IsolatedHome home;
    const AppIdentity& admin = app_identity(Role::Admin);
    ASSERT_TRUE(save_config_file(admin, ShellConfig{std::nullopt, ServerLaunch::Bundled}).ok());
    fs::path data = home.data() / "Velm";
    ASSERT_FALSE(fs::exists(data));

    LaunchPlan plan = resolve_launch_plan(admin, "/opt/velm");
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(plan.cwd, data);
    EXPECT_EQ(plan.args.back(),
              "/opt/velm" + S + "server" + S + "dist" + S + "src" + S + "main.js");
    ASSERT_EQ(plan.env.size(), 3u);
    EXPECT_EQ(plan.env[2], (std::pair<std::string, fs::path>{"DB_PATH", data / "shop.db"}));
    // The runtime is looked for beside the running executable.
    EXPECT_EQ(plan.program.filename(), fs::path(k_node));
}

TEST(LaunchPlanResolve, DevModeNeitherCreatesNorUsesTheDataFolder) {
    IsolatedHome home;
    const AppIdentity& admin = app_identity(Role::Admin);
    ASSERT_TRUE(save_config_file(admin, ShellConfig{std::nullopt, ServerLaunch::Dev}).ok());

    // Dev mode uses development_server_dir() for both the runner and the working folder.
    LaunchPlan plan = resolve_launch_plan(admin, "/opt/velm");
    // Dev mode leaves the data folder uncreated.
    EXPECT_FALSE(fs::exists(home.data() / "Velm"));
    EXPECT_EQ(plan.cwd, development_server_dir());
    EXPECT_EQ(plan.program, join_path(development_server_dir(), "node_modules/.bin/tsx"));
}

// With neither HOME nor XDG_DATA_HOME no data folder can be resolved: the working folder is
// present but empty and DB_PATH falls back to a bare shop.db.
TEST(LaunchPlanResolve, WithoutADataHomeTheBundledPlanHasAnEmptyWorkingFolder) {
    if (!test::known_folders_follow_environment())
        GTEST_SKIP() << "the Windows known folders cannot be made undeterminable from a test";
    IsolatedHome home;
    const AppIdentity& admin = app_identity(Role::Admin);
    ASSERT_TRUE(save_config_file(admin, ShellConfig{std::nullopt, ServerLaunch::Bundled}).ok());
    test::ScopedEnv no_home("HOME", std::nullopt);
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    // Without HOME the configuration is still read through XDG_CONFIG_HOME.
    LaunchPlan plan = resolve_launch_plan(admin, "/opt/velm");
    ASSERT_TRUE(plan.cwd.has_value());
    EXPECT_TRUE(plan.cwd->empty());
    EXPECT_EQ(plan.env[2].second, fs::path("shop.db"));
}

} // namespace
} // namespace velm
