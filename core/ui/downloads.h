// Downloads: the suggested name, the private staging folder, the pending-download table, the
// save job with its move rule, and the safe default for windows without a handler of their own.
#pragma once

#include "core/base/result.h"
#include "core/identity/app_identity.h"
#include "core/platform/file_move.h"
#include "core/shell/host.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velm {

inline constexpr std::string_view k_save_error_text =
    "The file could not be saved. Contact Velm support.";

// The name offered for a proposed destination: its last component with control characters and
// < > : " / \ | ? * made "_", trailing full stops and spaces and leading white space removed;
// "download" when nothing is left.
std::string suggested_download_name(std::string_view proposed_path);

// downloads-tmp inside the application's local data folder; private to this shell.
Result<std::filesystem::path> download_staging_dir(const AppIdentity& identity);

// Removes the staging folder and everything in it; every failure is ignored.
void clean_download_staging(const AppIdentity& identity);

// Takes the next number of the process-wide download sequence, from 0. Any thread.
std::uint64_t next_download_sequence();

struct StagedDownload {
    // The sequence number: names this one download, also when another has the same address.
    std::uint64_t id = 0;
    std::string url; // for messages only, never a key
    std::filesystem::path staged_path;
    std::string suggested_name;
};

// Creates the staging folder with its parents, takes the next sequence number and names the
// staged file "<number>-<suggested name>". Any thread.
Result<StagedDownload> stage_download(const AppIdentity& identity, std::string_view url,
                                      std::string_view proposed_path);

// Staged downloads that have not finished, one entry per download. Any thread: each call holds
// the lock for its one insert or removal, never across anything else.
class PendingDownloads {
public:
    void insert(StagedDownload download);
    // The entry of that download, removed; nothing when it is not staged here.
    std::optional<StagedDownload> take(std::uint64_t id);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::uint64_t, StagedDownload> m_entries;
};

// The table of the process.
PendingDownloads& pending_downloads();

// The steps of the move rule, so that tests can make each one fail.
struct MoveSteps {
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> rename =
        rename_replacing;
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)> copy =
        copy_to_new_file;
    std::function<Result<void>(const std::filesystem::path&)> remove = remove_file;
};

// Renames source to target, replacing it; where that fails (another file system) copies source
// to "<target>.partial" beside target, renames that into place and removes source. No partial
// file is left behind; a source that cannot be removed makes the move fail. Blocks on the copy.
Result<void> move_download(const std::filesystem::path& source, const std::filesystem::path& target,
                           const MoveSteps& steps = {});

// Runs work on a worker thread of its own; tests run it in place.
using StartWorker = std::function<void(std::function<void()> work)>;
void start_detached(std::function<void()> work);

// Worker thread only: the save dialog with the suggested name, then the move to the chosen
// place. Cancel removes the staged file silently; a failure removes it and shows the error box.
// Waits for the user.
void run_save_job(Host& host, const std::string& suggested_name,
                  const std::filesystem::path& staged_path);

// The error box on a worker of its own; returns at once.
void show_save_error(Host& host, const StartWorker& start = start_detached);

// The end of a staged download; never blocks. A completed transfer goes to a save job, anything
// else is removed and reported; a download that is not in the table is ignored.
void finish_download(Host& host, PendingDownloads& pending, std::uint64_t id, bool succeeded,
                     const std::optional<std::filesystem::path>& final_path,
                     const StartWorker& start = start_detached);

// Where a window without a handler of its own saves: the user's download folder, created when
// missing, and never the home folder itself.
Result<std::filesystem::path> default_download_dir();

// "report.csv", then "report (1).csv", "report (2).csv"...
std::string numbered_download_name(std::string_view name, unsigned number);

// Moves a finished staged file into folder under the first numbered name that nothing stands at;
// never replaces, follows or removes an existing entry, and a failure leaves nothing in folder.
// The staged file is gone afterwards either way. Blocks on a copy across file systems.
Result<std::filesystem::path> publish_download(const std::filesystem::path& staged_path,
                                               const std::filesystem::path& folder,
                                               std::string_view name);

} // namespace velm
