// Mode selection and the two plans: bundled runtime beside the executable, or the dev checkout.
#include "core/server/launch_plan.h"

#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/platform/system_info.h"
#include "core/text/utf8.h"

#include <system_error>

namespace velm {

namespace fs = std::filesystem;

fs::path join_path(const fs::path& dir, std::string_view component) {
    fs::path::string_type text = dir.native();
    // "/" separates on Windows too; there the separator added is "\".
    if (!text.empty() && text.back() != fs::path::preferred_separator && text.back() != '/')
        text += fs::path::preferred_separator;
    text += path_from_text(component).native();
    return fs::path(std::move(text));
}

std::string strip_verbatim_prefix(std::string_view path) {
    constexpr std::string_view prefix = "\\\\?\\";
    if (path.size() > prefix.size() + 1 && path.starts_with(prefix) && utf8_valid(path)) {
        char letter = path[prefix.size()];
        bool ascii_letter = (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
        if (ascii_letter && path[prefix.size() + 1] == ':')
            return std::string(path.substr(prefix.size()));
    }
    return std::string(path);
}

fs::path strip_verbatim_path(const fs::path& path) {
    if (!path_is_utf8(path))
        return path;
    return path_from_text(strip_verbatim_prefix(path_text(path)));
}

fs::path development_server_dir() {
#ifdef VELM_DEV_SERVER_DIR
    return fs::path(VELM_DEV_SERVER_DIR);
#else
    return {};
#endif
}

ServerLaunch select_launch_mode(std::optional<ServerLaunch> configured,
                                const fs::path& executable_dir) {
    if (configured)
        return *configured;
    std::error_code error;
    auto status =
        fs::status(join_path(executable_dir, executable_file_name(k_bundled_runtime)), error);
    bool runtime_there = !error && fs::exists(status) && !fs::is_directory(status);
    return runtime_there ? ServerLaunch::Bundled : ServerLaunch::Dev;
}

LaunchPlan launch_plan_for(ServerLaunch mode, const LaunchDirs& dirs) {
    if (mode == ServerLaunch::Dev) {
        // Without a checkout (a release build) the runner is named as it is, relative, so its
        // failed start says what is missing rather than blaming the data folder.
        std::optional<fs::path> cwd;
        if (!dirs.dev_server_dir.empty())
            cwd = dirs.dev_server_dir;
        return LaunchPlan{
            .program = join_path(dirs.dev_server_dir, "node_modules/.bin/tsx"),
            .args = {"watch", "src/main.ts"},
            .env = {},
            .cwd = cwd,
        };
    }
    fs::path script = join_path(
        join_path(join_path(join_path(dirs.resource_dir, "server"), "dist"), "src"), "main.js");
    return LaunchPlan{
        .program = join_path(dirs.executable_dir, executable_file_name(k_bundled_runtime)),
        .args = {"--conditions=velm-dist", "--enable-source-maps", path_text(script)},
        .env = {{"UI_DIST_DIR", join_path(dirs.resource_dir, "ui")},
                {"MEDIA_DIR", join_path(dirs.resource_dir, "media")},
                {"DB_PATH", join_path(dirs.data_dir, "shop.db")}},
        .cwd = dirs.data_dir,
    };
}

LaunchPlan resolve_launch_plan(const AppIdentity& identity, const fs::path& resource_dir) {
    LaunchDirs dirs;
    if (auto exe = executable_path())
        dirs.executable_dir = exe.value().parent_path();
    dirs.resource_dir = strip_verbatim_path(resource_dir);
    if (auto data = data_home())
        dirs.data_dir = strip_verbatim_path(join_path(data.value(), "Velm"));
    dirs.dev_server_dir = development_server_dir();

    std::optional<ServerLaunch> configured = load_config(identity).server_launch;
    // A release build has no checkout to fall back on: without the runtime beside it, what is
    // missing is the bundled server, and its failed start says so.
    if (!configured && dirs.dev_server_dir.empty())
        configured = ServerLaunch::Bundled;
    ServerLaunch mode = select_launch_mode(configured, dirs.executable_dir);
    if (mode == ServerLaunch::Bundled && !dirs.data_dir.empty()) {
        std::error_code ignored;
        fs::create_directories(dirs.data_dir, ignored);
    }
    return launch_plan_for(mode, dirs);
}

} // namespace velm
