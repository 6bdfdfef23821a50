// The installer's steps and the shell's checks before the hand-over.
#include "core/update/install.h"

#include "core/platform/detached_process.h"
#include "core/platform/directory_swap.h"
#include "core/platform/durable_files.h"
#include "core/platform/known_folders.h"
#include "core/platform/os_error.h"
#include "core/platform/package_owner.h"
#include "core/platform/private_dir.h"
#include "core/platform/start_report.h"
#include "core/platform/start_watch.h"
#include "core/platform/update_handover.h"
#include "core/update/install_journal.h"
#include "core/update/package.h"
#include "core/update/version.h"

#include <cerrno>
#include <charconv>
#include <random>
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

// A name for the new folder beside the application folder that nothing uses yet.
std::string staging_name() {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::string name(k_staging_prefix);
    for (int i = 0; i < 8; ++i)
        name += letters[random() % letters.size()];
    return name;
}

// The old folder is started again; when an update failed, its version (empty when unreadable)
// goes with it, and the shell tells the person. The lock goes first, so that nothing of this
// install is left for the start to wait for. Under a service manager the manager's start, which
// waits for the lock, is the one: a journal is left for it, which names the version that did
// not go in (one left by the steps so far says so already).
Result<void> give_up(const InstallRequest& request, InstallLock& lock, Error error,
                     const std::string& version) {
    if (request.managed) {
        std::error_code ignored;
        const std::filesystem::path journal = journal_path(request.app_dir);
        if (!std::filesystem::exists(std::filesystem::symlink_status(journal, ignored)))
            (void)write_file_durably(journal, journal_text({.stage = InstallStage::Unpacking,
                                                            .staging = staging_name(),
                                                            .from = "",
                                                            .to = version}));
        lock.remove();
        return error;
    }
    lock.remove();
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

// Starts the new version from the folder now in place and watches it: it must say that it shows
// its page within the start timeout, and then stay up (or end normally) for the probation time.
// The journal follows: probation once it said so.
// Under a service manager: the manager's start, which waits for the install, connects before
// the folders are swapped, so that it is the old version's code that waits, whatever the new
// one does with a start of its own.
Result<HandedOverStart> meet_managed_start(const InstallRequest& request) {
    auto listener = HandoverListener::listen(handover_socket_path(request.app_dir));
    if (!listener)
        return Error{"the new version cannot be handed over: " + listener.error()};
    auto shell = listener.value().accept(request.start_timeout);
    // The listener closes here: a later start waits for the lock, as any other start.
    if (!shell)
        return Error{"the service manager started no shell within " +
                     std::to_string(request.start_timeout.count()) + " ms"};
    return std::move(*shell);
}

// Once the folders are swapped that start becomes the new version and is watched as the
// manager's process. Any end within probation counts against it (its status is the manager's to
// see), and one that stays up without saying so is killed, which the manager answers with a
// start of the version put back.
Result<void> prove_handed_over_version(const InstallRequest& request, InstallJournal& journal,
                                       HandedOverStart& shell_start) {
    HandedOverStart* shell = &shell_start;
    if (!shell->tell_go())
        return Error{"the new version ended before its page showed"};
    switch (shell->wait(request.start_timeout)) {
    case StartOutcome::Ready:
        break;
    case StartOutcome::Ended:
        return Error{"the new version ended before its page showed"};
    case StartOutcome::TimedOut:
        shell->end();
        return Error{"the new version showed no page within " +
                     std::to_string(request.start_timeout.count()) + " ms"};
    }
    journal.stage = InstallStage::Probation;
    (void)write_file_durably(journal_path(request.app_dir), journal_text(journal));
    if (shell->ended_within(request.probation))
        return Error{"the new version ended within its probation"};
    return {};
}

Result<void> prove_new_version(const InstallRequest& request, InstallJournal& journal) {
    auto started = WatchedStart::spawn(request.app_dir / request.executable, request.args);
    if (!started)
        return Error{"the new version could not be started: " + started.error()};
    WatchedStart& shell = started.value();
    switch (shell.wait(request.start_timeout)) {
    case StartOutcome::Ready:
        break;
    case StartOutcome::Ended:
        return Error{"the new version ended before its page showed (" + shell.end() + ")"};
    case StartOutcome::TimedOut:
        (void)shell.end();
        return Error{"the new version showed no page within " +
                     std::to_string(request.start_timeout.count()) + " ms"};
    }
    journal.stage = InstallStage::Probation;
    // Unwritten, the journal still says swapped: a stop now undoes the install, as it should
    // for a version not proven yet.
    (void)write_file_durably(journal_path(request.app_dir), journal_text(journal));
    auto ended = shell.wait_for_end(request.probation);
    if (ended && !ended->normal)
        return Error{"the new version ended within its probation (" + ended->how + ")"};
    return {};
}

// From a swapped pair back to the old folder in place; on success nothing of the new one is left.
// Under a service manager the journal stays: the manager's start finishes it and tells the
// person.
Result<void> swap_back(const InstallRequest& request, const std::filesystem::path& staging) {
    if (auto back = exchange_directories(staging, request.app_dir); !back)
        return back;
    (void)sync_directory(request.app_dir.parent_path());
    remove_tree(staging);
    if (!request.managed)
        (void)remove_file_durably(journal_path(request.app_dir));
    return {};
}

Result<void> install_locked(const InstallRequest& request, InstallLock& lock) {
    if (auto finished = finish_install(request.app_dir); !finished)
        return give_up(request, lock,
                       Error{"an earlier install could not be finished: " + finished.error()}, "");
    auto installed = read_manifest_file_version(request.app_dir / k_manifest_name);
    auto offered = read_package_version(request.package);
    if (!installed)
        return give_up(request, lock, Error{"installed folder: " + installed.error()}, "");
    if (!offered)
        return give_up(request, lock, Error{offered.error()}, "");
    const std::string& version = offered.value();
    if (package_manager_owns(request.app_dir, request.system_root))
        return give_up(request, lock,
                       Error{"the system's package manager owns " + request.app_dir.string()},
                       version);
    if (!is_newer_version(version, installed.value()))
        return give_up(
            request, lock,
            Error{"the package's version " + version + " is not newer than " + installed.value()},
            version);

    const std::filesystem::path parent = request.app_dir.parent_path();
    const std::filesystem::path journal_file = journal_path(request.app_dir);
    InstallJournal journal{.stage = InstallStage::Unpacking,
                           .staging = staging_name(),
                           .from = installed.value(),
                           .to = version};
    const std::filesystem::path staging = parent / journal.staging;
    // Named in the journal before it exists, so that no stop leaves it behind unnamed.
    if (auto written = write_file_durably(journal_file, journal_text(journal)); !written)
        return give_up(request, lock, Error{"the install journal: " + written.error()}, version);
    auto undo_unpack = [&](const std::string& why) {
        remove_tree(staging);
        (void)remove_file_durably(journal_file);
        return give_up(request, lock, Error{why}, version);
    };
    if (::mkdir(staging.c_str(), 0700) != 0)
        return undo_unpack(os_error_text(errno));
    if (auto whole = unpack_whole(request, staging, version); !whole)
        return undo_unpack(whole.error());
    struct stat old {};
    if (stat(request.app_dir.c_str(), &old) == 0)
        chmod(staging.c_str(), old.st_mode & 07777);
    // Else a power cut soon after the swap could leave empty executables in place.
    if (auto synced = sync_tree(staging); !synced)
        return undo_unpack("the new folder could not be put on the disk: " + synced.error());

    std::optional<HandedOverStart> handed;
    if (request.managed) {
        auto met = meet_managed_start(request);
        if (!met)
            return undo_unpack(met.error());
        handed = std::move(met.value());
    }
    journal.stage = InstallStage::Swapped;
    if (auto written = write_file_durably(journal_file, journal_text(journal)); !written)
        return undo_unpack("the install journal: " + written.error());
    if (auto swapped = exchange_directories(staging, request.app_dir); !swapped)
        return undo_unpack(swapped.error());
    (void)sync_directory(parent);
    // From here the staging name holds the old folder, kept until the new version has proven
    // itself.
    auto proven = handed ? prove_handed_over_version(request, journal, *handed)
                         : prove_new_version(request, journal);
    if (proven) {
        journal.stage = InstallStage::Proven;
        (void)write_file_durably(journal_file, journal_text(journal));
        remove_tree(staging);
        (void)sync_directory(parent);
        (void)remove_file_durably(journal_file);
        lock.remove();
        return {};
    }
    if (auto back = swap_back(request, staging); !back) {
        // The old folder is whole under the staging name: started from there, the shop keeps a
        // working shell, and the journal left as it is puts it back at the next start.
        // Under a service manager the journal left as it is does all of that at its start.
        InstallRequest from_staging = request;
        if (!request.managed)
            from_staging.app_dir = staging;
        return give_up(
            from_staging, lock,
            Error{proven.error() + "; the old folder could not be put back: " + back.error()},
            version);
    }
    return give_up(request, lock, Error{proven.error()}, version);
}

Result<void> install_steps(const InstallRequest& request) {
    // Taken before the shell has ended, so that a shell someone starts meanwhile waits for this
    // install instead of taking the place of the new version.
    auto lock = InstallLock::take(install_lock_path(request.app_dir), k_install_lock_wait);
    if (!wait_for_process_exit(request.wait_pid, request.wait_timeout)) {
        if (lock && lock.value())
            lock.value()->remove();
        return Error{"the shell did not end"}; // it still runs: nothing to start again
    }
    if (!lock || !lock.value()) {
        // A manager's start waits for the other install, or finds the lock free.
        if (!request.managed)
            (void)spawn_detached_with(request.app_dir / request.executable, request.args,
                                      {{std::string(k_failed_update_variable), ""}});
        return Error{lock ? "another install of the folder still runs"
                          : "the install lock cannot be taken: " + lock.error()};
    }
    return install_locked(request, *lock.value());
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

Result<void> check_tree_replaceable(const std::filesystem::path& app_dir,
                                    const std::filesystem::path& system_root) {
    if (package_manager_owns(app_dir, system_root))
        return Error{"the system's package manager owns the application folder"};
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
        "--app-dir",  request.app_dir.string(),         "--exec",    request.executable};
    // Only tests shorten them; the shell leaves the defaults.
    if (request.start_timeout != std::chrono::milliseconds(k_new_version_start_timeout))
        args.insert(args.end(),
                    {"--start-timeout-ms", std::to_string(request.start_timeout.count())});
    if (request.probation != std::chrono::milliseconds(k_new_version_probation))
        args.insert(args.end(), {"--probation-ms", std::to_string(request.probation.count())});
    if (request.managed)
        args.insert(args.end(), {"--managed", "1"});
    args.push_back("--");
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
        } else if (args[i] == "--start-timeout-ms" || args[i] == "--probation-ms") {
            std::uint32_t ms = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (error != std::errc{} || end != value.data() + value.size() || ms == 0)
                return Error{"bad time"};
            (args[i] == "--probation-ms" ? request.probation : request.start_timeout) =
                std::chrono::milliseconds(ms);
        } else if (args[i] == "--managed") {
            if (value != "1")
                return Error{"bad value for --managed"};
            request.managed = true;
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

std::filesystem::path handover_socket_path(const std::filesystem::path& app_dir) {
    return app_dir.parent_path() / ("." + app_dir.filename().string() + ".install-handover");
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
