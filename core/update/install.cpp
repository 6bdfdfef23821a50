// The installer's steps and the shell's checks before the hand-over.
#include "core/update/install.h"

#include "core/platform/detached_process.h"
#include "core/platform/directory_swap.h"
#include "core/platform/known_folders.h"
#include "core/platform/private_dir.h"
#include "core/update/package.h"
#include "core/update/version.h"

#include <charconv>
#include <sys/stat.h>
#include <system_error>

namespace velm {

namespace {

void remove_tree(const std::filesystem::path& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// The package and, when it is then empty, the private folder the shell made for it.
void remove_package(const std::filesystem::path& package) {
    std::error_code ignored;
    std::filesystem::remove(package, ignored);
    std::filesystem::remove(package.parent_path(), ignored);
}

Result<void> restart(const InstallRequest& request) {
    auto started = spawn_detached(request.app_dir / request.executable, request.args);
    if (!started)
        return Error{started.error()};
    return {};
}

// The old folder is started again; the error is the one that stopped the install.
Result<void> give_up(const InstallRequest& request, Error error) {
    (void)restart(request);
    return error;
}

Result<void> install_steps(const InstallRequest& request) {
    if (!wait_for_process_exit(request.wait_pid, request.wait_timeout))
        return Error{"the shell did not end"}; // it still runs: nothing to start again

    auto installed = read_manifest_file_version(request.app_dir / k_manifest_name);
    auto offered = read_package_version(request.package);
    if (!installed)
        return give_up(request, Error{"installed folder: " + installed.error()});
    if (!offered)
        return give_up(request, Error{offered.error()});
    if (!is_newer_version(offered.value(), installed.value()))
        return give_up(request, Error{"the package's version " + offered.value() +
                                      " is not newer than " + installed.value()});

    auto staging = create_private_dir(request.app_dir.parent_path(), ".velm-update-");
    if (!staging)
        return give_up(request, Error{staging.error()});
    auto unpacked = unpack_package(request.package, staging.value());
    auto unpacked_version = read_manifest_file_version(staging.value() / k_manifest_name);
    struct stat exe {};
    bool has_executable = stat((staging.value() / request.executable).c_str(), &exe) == 0 &&
                          S_ISREG(exe.st_mode) && (exe.st_mode & 0100);
    if (!unpacked || !unpacked_version || unpacked_version.value() != offered.value() ||
        !has_executable) {
        remove_tree(staging.value());
        return give_up(request,
                       Error{unpacked ? "the unpacked folder is incomplete" : unpacked.error()});
    }
    struct stat old {};
    if (stat(request.app_dir.c_str(), &old) == 0)
        chmod(staging.value().c_str(), old.st_mode & 07777);

    if (auto swapped = exchange_directories(staging.value(), request.app_dir); !swapped) {
        remove_tree(staging.value());
        return give_up(request, Error{swapped.error()});
    }
    // From here the staging name holds the old folder.
    if (auto started = restart(request); !started) {
        if (exchange_directories(staging.value(), request.app_dir)) {
            remove_tree(staging.value());
            return give_up(request, Error{started.error()});
        }
        return Error{started.error()};
    }
    remove_tree(staging.value());
    return {};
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

Result<void> install_update(const InstallRequest& request) {
    auto done = install_steps(request);
    remove_package(request.package);
    return done;
}

} // namespace velm
