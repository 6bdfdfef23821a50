// Downloads: the suggested name, the private staging folder, the pending-download table, the
// save job with its move rule, and the safe default for windows without a handler of their own.
#pragma once

#include "core/base/result.h"
#include "core/base/worker_thread.h"
#include "core/identity/app_identity.h"
#include "core/identity/role.h"
#include "core/platform/file_move.h"
#include "core/shell/host.h"
#include "core/ui/download_bounds.h"

#include <chrono>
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

// Makes the staging folder private to the shell (a link there is replaced, never followed),
// takes the next sequence number and names the staged file by the number alone, so that no
// name a page sends can make it too long. Any thread.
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

// What applies to a download: whether the user is asked where to save, and the window whose
// count it goes to.
struct DownloadRule {
    bool asks_where = false;
    // The label of the window that started it, empty when none.
    std::string window;

    bool operator==(const DownloadRule&) const = default;
};

// Only the admin main window asks where to save; every other window, and a download that no
// window of the shell started, lands in the download folder with nobody asked.
DownloadRule download_rule(Role role, std::string_view window);

// Admin: downloads in transfer or waiting for the save dialog, the one showing included. A
// person answers one dialog at a time; beyond this a download is refused before it starts.
inline constexpr std::size_t k_max_open_saves = 10;
// Errors closer together than this are one burst, reported by one box.
inline constexpr std::chrono::seconds k_download_error_burst_gap{5};

// The folder the save dialog opens in: the user's download folder, else the home folder;
// nothing when neither is a folder.
std::optional<std::filesystem::path> save_dialog_folder();

// Worker thread only: the save dialog with the suggested name, then the move to the chosen
// place. Cancel removes the staged file silently; a failure removes it and shows the error box.
// Waits for the user.
void run_save_job(Host& host, const std::string& suggested_name,
                  const std::filesystem::path& staged_path);

struct SaveQueueOptions {
    std::size_t max_open = k_max_open_saves;
    DownloadClock::duration burst_gap = k_download_error_burst_gap;
    std::function<DownloadClock::time_point()> now = DownloadClock::now;
    StartThread start_thread = {}; // empty: start_worker_thread
    // Where refusals and dropped downloads are said; standard error when unset.
    std::function<void(std::string_view line)> say = {};
};

// The admin main window's downloads between their start and their end: one save dialog at a
// time on one worker thread, the others waiting in order, at most max_open in all. Errors
// show the one error box, once per burst. Any thread; its lock is held for counts and flags
// only, never while a dialog or box shows.
class SaveQueue {
public:
    explicit SaveQueue(Host& host, SaveQueueOptions options = {});
    SaveQueue(const SaveQueue&) = delete;
    SaveQueue& operator=(const SaveQueue&) = delete;

    // A download asks to start. True counts it as open until finish(); false refuses it, and the
    // error box tells the user once for the whole burst of refusals.
    bool admit();
    // An admitted download ended. A completed transfer (staged file at final_path) waits for its
    // save dialog; anything else is removed and reported. Never blocks.
    void finish(const StagedDownload& staged, bool succeeded,
                const std::optional<std::filesystem::path>& final_path);
    // Downloads admitted and not yet saved, cancelled or failed.
    std::size_t open() const;
    // Until no dialog or box waits or shows. Never from a dialog's thread.
    void wait_idle() const;

private:
    void close_one();
    void report_error();
    void say(std::string_view line) const;

    Host& m_host;
    SaveQueueOptions m_options;
    SerialWorker m_worker;
    mutable std::mutex m_mutex;
    std::size_t m_open = 0;
    bool m_box_waiting = false; // waiting or showing
    std::optional<DownloadClock::time_point> m_last_error;
};

// The end of a staged download of the admin main window; never blocks. A download that is not
// in the table is ignored.
void finish_download(SaveQueue& queue, PendingDownloads& pending, std::uint64_t id, bool succeeded,
                     const std::optional<std::filesystem::path>& final_path);

// Where a window without a handler of its own saves: the user's download folder, created when
// missing, and never the home folder itself.
Result<std::filesystem::path> default_download_dir();

// A file system takes names of this many bytes at most almost everywhere.
inline constexpr std::size_t k_common_max_name_bytes = 255;

// "report.csv", then "report (1).csv", "report (2).csv"...; a name longer than max_bytes is
// cut short before its extension (at a whole character), as browsers do.
std::string numbered_download_name(std::string_view name, unsigned number,
                                   std::size_t max_bytes = k_common_max_name_bytes);

// Moves a finished staged file into folder under the first numbered name that nothing stands at,
// cut to what the folder's file system takes; never replaces, follows or removes an existing
// entry, and a failure leaves nothing in folder. The staged file is gone afterwards either way.
// Blocks on a copy across file systems.
Result<std::filesystem::path> publish_download(const std::filesystem::path& staged_path,
                                               const std::filesystem::path& folder,
                                               std::string_view name);

// Where a download lands when the user's download folder cannot take it: "downloads" inside the
// application's local data folder, never emptied by the shell.
Result<std::filesystem::path> kept_downloads_dir(const AppIdentity& identity);

// Client, TV and the admin's TV window: puts a finished staged file into the user's download
// folder. Where that folder cannot be used (a dangling link, say) the file goes to the kept
// folder instead, and say() is told what happened and where the file is; any other failure is
// said too. Blocks on a copy across file systems: worker thread only.
Result<std::filesystem::path> land_download(const AppIdentity& identity,
                                            const std::filesystem::path& staged_path,
                                            std::string_view name,
                                            const std::function<void(std::string_view)>& say);

} // namespace velm
