// The update facility: check, download into a private file while hashing, verify, hand over.
#include "core/update/updater.h"

#include "core/base/thread_rules.h"
#include "core/identity/app_identity.h"
#include "core/platform/detached_process.h"
#include "core/platform/durable_files.h"
#include "core/platform/file.h"
#include "core/platform/known_folders.h"
#include "core/platform/private_dir.h"
#include "core/platform/service_notify.h"
#include "core/platform/system_info.h"
#include "core/platform/update_handover.h"
#include "core/update/http.h"
#include "core/update/install.h"
#include "core/update/install_journal.h"
#include "core/update/managed_start.h"
#include "core/update/minisign.h"
#include "core/update/package.h"
#include "core/update/settings.h"
#include "core/update/version.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace velm {

namespace {

// Set once the installer holds its lock under a service manager; read through
// update_handed_over_to_manager.
std::atomic<bool> g_handed_over_to_manager{false};

// Under systemd the installer runs as a transient unit of its own: outside the shell's unit, so
// that the unit's restart of the shell leaves it alone, and without the unit's notify socket.
// Elsewhere (the kiosk session's loop, or no systemd-run) it is started detached, as always.
Result<void> start_installer(const std::filesystem::path& installer,
                             const std::vector<std::string>& args, bool managed) {
    // The request's flag and the service manager's own report must both hold. systemd-run gets 30
    // seconds; if it fails or runs out of time, the installer is started detached instead.
    if (managed && service_manager_info().managed) {
        // --user targets the user's manager, --collect unloads the unit even after a failure, and
        // -- ends systemd-run's own options before the installer and its arguments.
        std::vector<std::string> run = {"--user", "--collect", "--quiet", "--", installer.string()};
        run.insert(run.end(), args.begin(), args.end());
        if (run_and_wait("systemd-run", run, std::chrono::seconds(30)))
            return {};
    }
    auto started = spawn_detached(installer, args);
    if (!started)
        return Error{started.error()};
    return {};
}

// The shell ends only once the installer holds the lock, else the manager's next start could
// begin before the install and run the old version beside it.
bool wait_for_installer_lock(const std::filesystem::path& app_dir,
                             std::chrono::milliseconds timeout) {
    // Polls every 50 ms until the deadline; with the 20 s used below, that is about 400 tries at
    // most.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::filesystem::path path = install_lock_path(app_dir);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        // With an error code, symlink_status does not throw, and a missing lock file just waits
        // for the next poll.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) {
            // A successful try that gets no lock means another process already holds it, taken
            // here as the installer having started. If this process gets the lock itself, the loop
            // keeps waiting.
            auto lock = InstallLock::try_take(path);
            if (lock && !lock.value())
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Tests shorten the new version's probation; a build made for installing has no such knob.
void apply_test_timing(InstallRequest& request) {
#ifdef VELM_TEST_HOOKS
    // Example: "250" sets 250 ms, while "0", "25x", an empty value or a number too big for 32 bits
    // leave the default probation.
    if (const char* text = std::getenv("VELM_TEST_UPDATE_PROBATION_MS")) {
        std::string_view digits(text);
        std::uint32_t ms = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
        if (error == std::errc{} && end == digits.data() + digits.size() && ms > 0)
            request.probation = std::chrono::milliseconds(ms);
    }
#else
    (void)request;
#endif
}

class NetworkUpdater final : public UpdateFacility {
public:
    NetworkUpdater(UpdateFacilitySetup setup, MinisignPublicKey key)
        : m_setup(std::move(setup)), m_key(key) {}

    Result<std::optional<UpdateOffer>> check() override {
        expect_worker_thread();
        const UpdateSettings& settings = update_settings(m_setup.role);
        std::string url = fill_endpoint(settings.endpoint, system_name(), machine_name(),
                                        m_setup.current_version);
        auto body = https_get_text(HttpsRequest{.url = url,
                                                .max_bytes = k_max_update_answer_bytes,
                                                .total_timeout = std::chrono::seconds(30),
                                                .stall_timeout = std::chrono::seconds(20),
                                                .ca_bundle = std::nullopt,
                                                .pace = std::nullopt});
        if (!body)
            return Error{body.error()};
        auto offer =
            read_update_answer(body.value(), update_platform_key(system_name(), machine_name()));
        if (!offer)
            return Error{offer.error()};
        // The signature text is read now so a malformed one fails the check before anything is
        // offered; download_and_install reads it again.
        if (auto signature = read_minisign_signature_base64(offer.value().signature); !signature)
            return Error{signature.error()};
        // A version not newer than the running one gives an empty offer, which the flow shows as
        // up to date.
        if (!is_newer_version(offer.value().version, m_setup.current_version))
            return std::optional<UpdateOffer>{};
        return std::optional<UpdateOffer>{std::move(offer.value())};
    }

    bool can_replace_installation() override {
        // Only an installed folder that this user cannot replace is someone else's to update;
        // anything else goes on and fails, if it must, with its own reason.
        auto tree = find_installed_tree();
        // Finding no installed tree counts as replaceable, so the flow goes on and
        // download_and_install fails with the lookup's own error.
        return !tree || check_tree_replaceable(tree.value().app_dir).ok();
    }

    Result<void> download_and_install(const UpdateOffer& offer,
                                      const UpdateChunkCallback& on_chunk) override {
        auto signature = read_minisign_signature_base64(offer.signature);
        if (!signature)
            return Error{signature.error()};
        auto tree = find_installed_tree();
        if (!tree)
            return Error{tree.error()};
        // Checked again here, since the earlier answer may be stale or may not have been asked
        // for.
        if (auto replaceable = check_tree_replaceable(tree.value().app_dir); !replaceable)
            return replaceable;
        // The installer that runs is the one inside the installed tree, not one taken from the
        // package.
        std::filesystem::path installer = tree.value().app_dir / k_update_installer_name;

        auto staging = update_staging_dir(app_identity(m_setup.role));
        if (!staging)
            return Error{staging.error()};
        // Each attempt gets a new private folder under the staging folder, named with the
        // "update-" prefix.
        auto dir = create_private_dir(staging.value(), "update-");
        if (!dir)
            return Error{dir.error()};
        std::filesystem::path package = dir.value() / "package";
        auto handed_over = fetch_verify_and_hand_over(offer, signature.value(), tree.value(),
                                                      installer, package, on_chunk);
        // On any failure, the folder and its partial package are removed; on success the folder
        // stays for the installer to read.
        if (!handed_over) {
            remove_tree(dir.value());
        }
        return handed_over;
    }

private:
    Result<void> fetch_verify_and_hand_over(const UpdateOffer& offer,
                                            const MinisignSignature& signature,
                                            const InstalledTree& tree,
                                            const std::filesystem::path& installer,
                                            const std::filesystem::path& package,
                                            const UpdateChunkCallback& on_chunk) {
        // The total timeout comes from pace_time_bound over k_package_pace and the largest allowed
        // package size.
        auto digest = download_package(HttpsRequest{.url = offer.url,
                                                    .max_bytes = k_max_update_package_bytes,
                                                    .total_timeout = pace_time_bound(
                                                        k_package_pace, k_max_update_package_bytes),
                                                    .ca_bundle = std::nullopt,
                                                    .pace = k_package_pace},
                                       package, on_chunk);
        if (!digest)
            return Error{digest.error()};

        // Nothing reads the package's content before this.
        auto verified = signature.algorithm == MinisignSignature::Algorithm::Prehashed
                            ? verify_minisign_digest(m_key, signature, digest.value())
                            : verify_minisign_file(m_key, signature, package);
        if (!verified)
            return verified;
        // The version inside the signed content decides, whatever the answer said.
        auto version = read_package_version(package);
        if (!version)
            return Error{version.error()};
        // The package must be newer than both the running version and the installed tree's;
        // failing either one rejects it.
        if (!is_newer_version(version.value(), m_setup.current_version) ||
            !is_newer_version(version.value(), tree.version))
            return Error{"the package is not newer than the installed version"};

        // Checked again by the installer; here it costs the shop no restart.
        auto carried = read_package_executables(package);
        if (!carried)
            return Error{carried.error()};
        // Every executable of the installed tree must also be at the package's root with its
        // owner's execute bit set; extra executables in the package are allowed.
        for (const std::string& name : installed_executables(tree.app_dir)) {
            if (std::find(carried.value().begin(), carried.value().end(), name) ==
                carried.value().end())
                return Error{"the package lacks the executable " + name};
        }

        // Carries this process's id, the role's executable name and this process's arguments to
        // the installer.
        InstallRequest request{
            .wait_pid = current_process_id(),
            .package = package,
            .app_dir = tree.app_dir,
            .executable = std::string(app_identity(m_setup.role).executable_name),
            .args = current_process_arguments(),
        };
        request.managed = started_by_service_manager();
        apply_test_timing(request);
        // The installer waits for this process to end, so starting it before the before-exit
        // step means a failed start leaves the local server running.
        if (auto started =
                start_installer(installer, installer_arguments(request), request.managed);
            !started)
            return started;
        // Only under a service manager does the shell wait, up to 20 seconds, for the installer's
        // lock. If the lock is not taken in time, the shell keeps running and the update fails.
        if (request.managed) {
            if (!wait_for_installer_lock(tree.app_dir, std::chrono::seconds(20)))
                return Error{"the installer did not start"};
            // Set before the shell is told to end, so code running during exit already sees it.
            g_handed_over_to_manager.store(true, std::memory_order_release);
        }
        // The admin's local server is stopped only after the installer is running and, under a
        // manager, holds its lock; then the shell is ended.
        if (m_setup.before_exit)
            m_setup.before_exit();
        if (m_setup.exit_shell)
            m_setup.exit_shell();
        return {};
    }

    UpdateFacilitySetup m_setup;
    MinisignPublicKey m_key;
};

} // namespace

bool update_handed_over_to_manager() {
    return g_handed_over_to_manager.load(std::memory_order_acquire);
}

// Example: a data home D and identifier X give D/X/updates.
Result<std::filesystem::path> update_staging_dir(const AppIdentity& identity) {
    auto data = data_home();
    if (!data)
        return Error{data.error()};
    return data.value() / identity.identifier / "updates";
}

void clean_update_staging(const AppIdentity& identity) {
    // If the staging folder cannot be located, nothing is removed and no error is raised.
    if (auto dir = update_staging_dir(identity))
        remove_tree(dir.value());
}

Result<Blake2b512Digest> download_package(const HttpsRequest& request,
                                          const std::filesystem::path& file,
                                          const UpdateChunkCallback& on_chunk) {
    expect_worker_thread();
    auto opened = File::create_new(file);
    if (!opened)
        return Error{opened.error()};
    Blake2b512 hash;
    Result<void> written;
    auto fetched = https_get_stream(
        request, [&](std::span<const std::byte> chunk, std::optional<std::uint64_t> total) {
            written = opened.value().write_all(
                std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
            if (!written)
                return false;
            hash.update(chunk);
            if (on_chunk)
                on_chunk(chunk.size(), total);
            return true;
        });
    // Checked before the transfer's result, so a failed write reports the file's own error.
    if (!written)
        return Error{written.error()};
    if (!fetched)
        return Error{fetched.error()};
    // The file is synced to disk before the digest is returned, so the bytes verified are the ones
    // stored for the installer.
    if (auto synced = opened.value().sync(); !synced)
        return Error{synced.error()};
    return hash.finish();
}

Result<std::unique_ptr<UpdateFacility>> make_update_facility(UpdateFacilitySetup setup) {
    // The key comes from the role's build settings. A key that does not parse means no facility,
    // which the flow reports like a failed check.
    auto key = read_minisign_public_key(update_settings(setup.role).public_key);
    if (!key)
        return Error{key.error()};
    return std::unique_ptr<UpdateFacility>(
        std::make_unique<NetworkUpdater>(std::move(setup), key.value()));
}

} // namespace velm
