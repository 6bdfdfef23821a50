// The installer's steps and the shell's checks before the hand-over.
#include "core/update/install.h"

#include "core/platform/detached_process.h"
#include "core/platform/directory_swap.h"
#include "core/platform/known_folders.h"
#include "core/platform/private_dir.h"
#include "core/platform/start_report.h"
#include "core/platform/start_watch.h"
#include "core/update/package.h"
#include "core/update/version.h"

#include <charconv>
#include <sys/stat.h>
#include <system_error>

namespace velm {

namespace {

// Owner rights back on every folder below `dir`, deepest last; links are never followed.
void make_removable(const std::filesystem::path& dir) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, error)))
        return;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        make_removable(entry.path());
}

// The package and, when it is then empty, the private folder the shell made for it.
void remove_package(const std::filesystem::path& package) {
    std::error_code ignored;
    std::filesystem::remove(package, ignored);
    std::filesystem::remove(package.parent_path(), ignored);
}

// The old folder is started again; when an update failed, its version (empty when unreadable)
// goes with it, and the shell tells the person.
Result<void> give_up(const InstallRequest& request, Error error, const std::string& version) {
    (void)spawn_detached_with(request.app_dir / request.executable, request.args,
                              {{std::string(k_failed_update_variable), version}});
    return error;
}

bool is_executable_file(const std::filesystem::path& file) {
    struct stat info {};
    return stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR);
}

// The unpacked folder is whole: it holds the offered version and every executable of the
// installed folder (the shells, the guard, this installer), so nothing the shop runs goes
// missing and a later update still has its installer.
Result<void> unpack_whole(const InstallRequest& request, const std::filesystem::path& staging,
                          const std::string& version) {
    if (auto unpacked = unpack_package(request.package, staging); !unpacked)
        return unpacked;
    auto unpacked_version = read_manifest_file_version(staging / k_manifest_name);
    if (!unpacked_version || unpacked_version.value() != version)
        return Error{"the unpacked folder is incomplete"};
    std::vector<std::string> needed = installed_executables(request.app_dir);
    needed.push_back(request.executable);
    for (const std::string& name : needed) {
        if (!is_executable_file(staging / name))
            return Error{"the package lacks the executable " + name};
    }
    return {};
}

// The new shell, started from the folder now in place, has shown that it works.
Result<void> start_new_version(const InstallRequest& request) {
    auto started = WatchedStart::spawn(request.app_dir / request.executable, request.args);
    if (!started)
        return Error{"the new version could not be started: " + started.error()};
    WatchedStart& shell = started.value();
    switch (shell.wait(request.start_timeout)) {
    case StartOutcome::Ready:
        return {};
    case StartOutcome::Ended:
        return Error{"the new version ended before its window showed (" + shell.end() + ")"};
    case StartOutcome::TimedOut:
        (void)shell.end();
        return Error{"the new version showed no window within " +
                     std::to_string(request.start_timeout.count()) + " ms"};
    }
    return Error{"the new version did not start"};
}

Result<void> install_steps(const InstallRequest& request) {
    if (!wait_for_process_exit(request.wait_pid, request.wait_timeout))
        return Error{"the shell did not end"}; // it still runs: nothing to start again

    auto installed = read_manifest_file_version(request.app_dir / k_manifest_name);
    auto offered = read_package_version(request.package);
    if (!installed)
        return give_up(request, Error{"installed folder: " + installed.error()}, "");
    if (!offered)
        return give_up(request, Error{offered.error()}, "");
    const std::string& version = offered.value();
    if (!is_newer_version(version, installed.value()))
        return give_up(
            request,
            Error{"the package's version " + version + " is not newer than " + installed.value()},
            version);

    auto staging = create_private_dir(request.app_dir.parent_path(), ".velm-update-");
    if (!staging)
        return give_up(request, Error{staging.error()}, version);
    if (auto whole = unpack_whole(request, staging.value(), version); !whole) {
        remove_tree(staging.value());
        return give_up(request, Error{whole.error()}, version);
    }
    struct stat old {};
    if (stat(request.app_dir.c_str(), &old) == 0)
        chmod(staging.value().c_str(), old.st_mode & 07777);

    if (auto swapped = exchange_directories(staging.value(), request.app_dir); !swapped) {
        remove_tree(staging.value());
        return give_up(request, Error{swapped.error()}, version);
    }
    // From here the staging name holds the old folder, kept until the new version has shown
    // that it works.
    auto proven = start_new_version(request);
    if (proven) {
        remove_tree(staging.value());
        return {};
    }
    if (auto back = exchange_directories(staging.value(), request.app_dir); !back) {
        // The old folder is whole under the staging name: started from there, the shop keeps a
        // working shell until someone puts it back.
        InstallRequest from_staging = request;
        from_staging.app_dir = staging.value();
        return give_up(
            from_staging,
            Error{proven.error() + "; the old folder could not be put back: " + back.error()},
            version);
    }
    remove_tree(staging.value());
    return give_up(request, Error{proven.error()}, version);
}

} // namespace

Result<InstalledTree> find_installed_tree() {
    auto exe = executable_path();
    if (!exe)
        return Error{exe.error()};
    std::filesystem::path dir = exe.value().parent_path();
    auto version = read_manifest_file_version(dir / k_manifest_name);
    if (!version)
        return Error{"not an installed application folder: " + version.error()};
    return InstalledTree{dir, version.value()};
}

std::vector<std::string> installed_executables(const std::filesystem::path& app_dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(app_dir, error)) {
        auto status = entry.symlink_status(error);
        if (!error && std::filesystem::is_regular_file(status) &&
            (status.permissions() & std::filesystem::perms::owner_exec) !=
                std::filesystem::perms::none)
            names.push_back(entry.path().filename().string());
    }
    return names;
}

Result<void> check_tree_replaceable(const std::filesystem::path& app_dir) {
    auto probe = create_private_dir(app_dir.parent_path(), ".velm-update-probe-");
    if (!probe)
        return Error{probe.error()};
    remove_tree(probe.value());
    if (!can_write_dir(app_dir))
        return Error{"the application folder cannot be written"};
    return {};
}

std::vector<std::string> installer_arguments(const InstallRequest& request) {
    std::vector<std::string> args = {
        "--wait-pid", std::to_string(request.wait_pid), "--package", request.package.string(),
        "--app-dir",  request.app_dir.string(),         "--exec",    request.executable,
        "--"};
    args.insert(args.end(), request.args.begin(), request.args.end());
    return args;
}

Result<InstallRequest> parse_installer_arguments(const std::vector<std::string>& args) {
    InstallRequest request;
    std::size_t i = 0;
    for (; i < args.size() && args[i] != "--"; i += 2) {
        if (i + 1 >= args.size())
            return Error{"missing value for " + args[i]};
        const std::string& value = args[i + 1];
        if (args[i] == "--wait-pid") {
            auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), request.wait_pid);
            if (error != std::errc{} || end != value.data() + value.size() || request.wait_pid == 0)
                return Error{"bad process id"};
        } else if (args[i] == "--package") {
            request.package = value;
        } else if (args[i] == "--app-dir") {
            request.app_dir = value;
        } else if (args[i] == "--exec") {
            request.executable = value;
        } else {
            return Error{"unknown argument " + args[i]};
        }
    }
    if (i < args.size())
        request.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (request.wait_pid == 0 || !request.package.is_absolute() || !request.app_dir.is_absolute() ||
        request.executable.empty() || request.executable.find('/') != std::string::npos)
        return Error{"usage: velm-update-installer --wait-pid PID --package FILE --app-dir DIR "
                     "--exec NAME [-- ARGS...]"};
    request.app_dir = request.app_dir.lexically_normal();
    if (request.app_dir.filename().empty())
        request.app_dir = request.app_dir.parent_path();
    return request;
}

void remove_tree(const std::filesystem::path& dir) {
    make_removable(dir);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

Result<void> install_update(const InstallRequest& request) {
    auto done = install_steps(request);
    remove_package(request.package);
    return done;
}

} // namespace velm
