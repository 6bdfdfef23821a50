// The install's journal: a small file beside the application folder that says what the installer
// has done (the new folder being unpacked, the folders swapped, the new version started, proven),
// so that whatever stops it (a kill, a power cut) leaves a state the next start finishes: an
// unproven version swapped back, a half unpack removed, a proven one's old folder removed. Only
// the holder of the install lock beside it reads or changes it.
#pragma once

#include "core/base/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

enum class InstallStage {
    Unpacking, // the new folder is being filled under the staging name; the old one is in place
    Swapped,   // about to swap or swapped: the new folder may be in place, not proven
    Probation, // the new version showed its page and is watched for a while, not proven yet
    Proven,    // it stayed up: the old folder under the staging name is only to be removed
};

struct InstallJournal {
    InstallStage stage = InstallStage::Unpacking;
    std::string staging; // the name, beside the application folder, of the other folder
    std::string from;    // the version installed before
    std::string to;      // the version being installed
    bool operator==(const InstallJournal&) const = default;
};

// Larger journals are not read: one is a few lines.
inline constexpr std::size_t k_max_journal_bytes = 4096;
// Every staging folder's name begins so; a journal naming anything else is not followed.
inline constexpr std::string_view k_staging_prefix = ".velm-update-";

std::string journal_text(const InstallJournal& journal);
Result<InstallJournal> parse_journal(std::string_view text);

// Beside the application folder, named after it.
std::filesystem::path journal_path(const std::filesystem::path& app_dir);
std::filesystem::path install_lock_path(const std::filesystem::path& app_dir);

// What finishing an install takes, decided from the journal and the versions that the
// application folder's and the staging folder's manifests name (nothing when unreadable).
struct RecoveryPlan {
    bool swap_back = false;      // the staging folder holds the old version: exchange them
    bool remove_staging = false; // after any swap
    // The version whose install did not finish; the person is told.
    std::optional<std::string> failed;
    bool operator==(const RecoveryPlan&) const = default;
};
RecoveryPlan plan_recovery(const InstallJournal& journal,
                           const std::optional<std::string>& app_version,
                           const std::optional<std::string>& staging_version);

// What a start found and did.
struct FinishedInstall {
    std::optional<std::string> failed; // tell the person that this version did not go in
    bool swapped_back = false;         // the folder now holds another version than the one running
};

// With the install lock held: carries out the journal's plan and removes the journal. Nothing
// without a journal. A journal that cannot be read is removed and the folders left as they are.
Result<FinishedInstall> finish_install(const std::filesystem::path& app_dir);

// Whatever stands at the journal's or the lock's place and is not a file is moved aside, with a
// line on standard error each.
Result<void> set_aside_odd_install_entries(const std::filesystem::path& app_dir);

// At a shell's start (not one the installer started): when an install runs (its lock is held),
// waits until it is done or its new version is up (at most `wait`), then finishes an interrupted
// one. Fails when
// the install still runs after the wait. Says on standard error what it waits for. Whatever
// stands at the journal's or the lock's place and is not a file is moved aside first, with a line
// on standard error. Runs in the launcher beside the application folder (app-launcher/) before
// any shell, and again in the shell for starts that do not come through it.
Result<FinishedInstall> finish_interrupted_install(const std::filesystem::path& app_dir,
                                                   std::chrono::milliseconds wait);

} // namespace velm
