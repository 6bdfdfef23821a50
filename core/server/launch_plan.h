// What the supervisor starts as the local shop server: program, arguments, environment, folder.
#pragma once

#include "core/identity/app_identity.h"
#include "core/identity/config.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm {

struct LaunchPlan {
    std::filesystem::path program; // empty: there is no plan
    std::vector<std::string> args;
    // Added to the inherited environment, in this order; an existing name is replaced.
    std::vector<std::pair<std::string, std::filesystem::path>> env;
    // Absent: the shell's own folder. Present but empty: the data folder was not obtainable.
    std::optional<std::filesystem::path> cwd;

    bool empty() const { return program.empty(); }
    bool operator==(const LaunchPlan&) const = default;
};

// The runtime that the bundled layout carries beside the shell's executable (".exe" added on
// Windows).
inline constexpr std::string_view k_bundled_runtime = "node";

// The folders a plan is built from; any of the first three may be empty (not obtainable).
struct LaunchDirs {
    std::filesystem::path executable_dir;
    std::filesystem::path resource_dir;
    std::filesystem::path data_dir;
    std::filesystem::path dev_server_dir;
};

// The separator goes between unless dir is empty or already ends in one; component keeps any
// separators of its own. Onto an empty dir the component alone, a relative path.
std::filesystem::path join_path(const std::filesystem::path& dir, std::string_view component);

// \\?\C:\x becomes C:\x; everything else (the \\?\UNC\ form, text that is not UTF-8, a prefix
// without a drive) is returned unchanged. Linux paths never carry the prefix.
std::string strip_verbatim_prefix(std::string_view path);
std::filesystem::path strip_verbatim_path(const std::filesystem::path& path);

// The server checkout the dev mode runs, fixed when the shell was built; empty in a release
// build, which then always resolves the bundled plan unless told otherwise.
std::filesystem::path development_server_dir();

// The configured mode, else bundled when the runtime beside the executable is a file that is not
// a folder; any error while looking counts as not there.
ServerLaunch select_launch_mode(std::optional<ServerLaunch> configured,
                                const std::filesystem::path& executable_dir);

// The plan of a mode from its folders; creates nothing.
LaunchPlan launch_plan_for(ServerLaunch mode, const LaunchDirs& dirs);

// Reads the configuration and the folders, creates the data folder in bundled mode (failures
// ignored) and builds the plan. Never fails: what cannot be obtained shows later as a failed
// start. resource_dir is the host's (the executable's folder on Linux).
LaunchPlan resolve_launch_plan(const AppIdentity& identity,
                               const std::filesystem::path& resource_dir);

} // namespace velm
