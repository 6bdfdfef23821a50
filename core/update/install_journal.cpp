// The journal's text form, the decisions taken from it, and carrying them out.
#include "core/update/install_journal.h"

#include "core/platform/directory_swap.h"
#include "core/platform/durable_files.h"
#include "core/platform/file.h"
#include "core/update/install.h"
#include "core/update/package.h"

#include <array>
#include <cstdio>
#include <thread>
#include <utility>

namespace velm {

namespace {

constexpr std::string_view k_journal_header = "velm-install-journal 1";

constexpr std::array<std::pair<InstallStage, std::string_view>, 4> k_stage_names = {{
    {InstallStage::Unpacking, "unpacking"},
    {InstallStage::Swapped, "swapped"},
    {InstallStage::Probation, "probation"},
    {InstallStage::Proven, "proven"},
}};

// A staging name is one folder beside the application folder, never a path.
bool is_staging_name(std::string_view name) {
    return name.size() > k_staging_prefix.size() && name.starts_with(k_staging_prefix) &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_version_text(std::string_view text) {
    if (text.empty() || text.size() > 128)
        return false;
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return false;
    return true;
}

std::optional<std::string> manifest_version(const std::filesystem::path& dir) {
    auto version = read_manifest_file_version(dir / k_manifest_name);
    if (!version)
        return std::nullopt;
    return version.value();
}

} // namespace

std::string journal_text(const InstallJournal& journal) {
    std::string stage;
    for (const auto& [value, name] : k_stage_names)
        if (value == journal.stage)
            stage = name;
    return std::string(k_journal_header) + "\nstage " + stage + "\nstaging " + journal.staging +
           "\nfrom " + journal.from + "\nto " + journal.to + "\n";
}

Result<InstallJournal> parse_journal(std::string_view text) {
    if (text.size() > k_max_journal_bytes)
        return Error{"the journal is too large"};
    std::array<std::optional<std::string>, 4> fields; // stage, staging, from, to
    constexpr std::array<std::string_view, 4> names = {"stage", "staging", "from", "to"};
    bool header = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return Error{"the journal ends within a line"};
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!header) {
            if (line != k_journal_header)
                return Error{"not an install journal"};
            header = true;
            continue;
        }
        std::size_t space = line.find(' ');
        std::string_view key = line.substr(0, space);
        std::string_view value =
            space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        bool known = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (key != names[i])
                continue;
            if (fields[i])
                return Error{"the journal names " + std::string(key) + " twice"};
            fields[i] = std::string(value);
            known = true;
        }
        if (!known)
            return Error{"the journal has an unknown line"};
    }
    for (const auto& field : fields)
        if (!field)
            return Error{"the journal is incomplete"};
    InstallJournal journal;
    bool stage_known = false;
    for (const auto& [value, name] : k_stage_names) {
        if (*fields[0] == name) {
            journal.stage = value;
            stage_known = true;
        }
    }
    if (!stage_known)
        return Error{"the journal names an unknown stage"};
    if (!is_staging_name(*fields[1]))
        return Error{"the journal names no staging folder"};
    if (!is_version_text(*fields[2]) || !is_version_text(*fields[3]))
        return Error{"the journal names no version"};
    journal.staging = std::move(*fields[1]);
    journal.from = std::move(*fields[2]);
    journal.to = std::move(*fields[3]);
    return journal;
}

std::filesystem::path journal_path(const std::filesystem::path& app_dir) {
    return app_dir.parent_path() / ("." + app_dir.filename().string() + ".install-journal");
}

std::filesystem::path install_lock_path(const std::filesystem::path& app_dir) {
    return app_dir.parent_path() / ("." + app_dir.filename().string() + ".install-lock");
}

RecoveryPlan plan_recovery(const InstallJournal& journal,
                           const std::optional<std::string>& app_version,
                           const std::optional<std::string>& staging_version) {
    switch (journal.stage) {
    case InstallStage::Proven:
        // The new version earned its place; what stands under the staging name is the old one.
        return {.swap_back = false, .remove_staging = true, .failed = std::nullopt};
    case InstallStage::Unpacking:
        // Nothing was swapped yet: the old folder is in place.
        return {.swap_back = false, .remove_staging = true, .failed = journal.to};
    case InstallStage::Swapped:
    case InstallStage::Probation:
        break;
    }
    if (app_version == journal.from)
        // Never swapped, or swapped back already.
        return {.swap_back = false, .remove_staging = true, .failed = journal.to};
    if (staging_version == journal.from)
        return {.swap_back = true, .remove_staging = true, .failed = journal.to};
    // The old version is nowhere to be found: what is in place stays, and so does anything under
    // the staging name, which may be all that is left of it.
    return {.swap_back = false, .remove_staging = false, .failed = journal.to};
}

Result<FinishedInstall> finish_install(const std::filesystem::path& app_dir) {
    const std::filesystem::path path = journal_path(app_dir);
    auto text = read_small_file(path, k_max_journal_bytes);
    if (text && !text.value())
        return FinishedInstall{};
    auto journal =
        text ? parse_journal(*text.value()) : Result<InstallJournal>(Error{text.error()});
    if (!journal) {
        std::fprintf(stderr, "velm: the install journal %s is unreadable (%s); removed\n",
                     path.c_str(), journal.error().c_str());
        if (auto removed = remove_file_durably(path); !removed)
            return Error{removed.error()};
        return FinishedInstall{};
    }
    const std::filesystem::path staging = app_dir.parent_path() / journal.value().staging;
    std::error_code error;
    bool staging_there =
        std::filesystem::is_directory(std::filesystem::symlink_status(staging, error));
    RecoveryPlan plan = plan_recovery(journal.value(), manifest_version(app_dir),
                                      staging_there ? manifest_version(staging) : std::nullopt);
    FinishedInstall finished{.failed = plan.failed, .swapped_back = false};
    if (plan.swap_back) {
        if (auto swapped = exchange_directories(staging, app_dir); !swapped)
            return Error{"the old folder could not be put back: " + swapped.error()};
        finished.swapped_back = true;
        if (auto synced = sync_directory(app_dir.parent_path()); !synced)
            return Error{synced.error()};
    }
    if (plan.remove_staging && staging_there) {
        remove_tree(staging);
        (void)sync_directory(app_dir.parent_path());
    }
    if (auto removed = remove_file_durably(path); !removed)
        return Error{removed.error()};
    return finished;
}

Result<void> set_aside_odd_install_entries(const std::filesystem::path& app_dir) {
    // Neither is ever anything but a file: a folder, pipe or link there would stop every start.
    // What the installer writes is always a file, so nothing of a running install is moved.
    for (const auto& place : {journal_path(app_dir), install_lock_path(app_dir)}) {
        auto aside = set_aside_odd_entry(place);
        if (!aside)
            return Error{"cannot move aside what stands at " + place.string() + ": " +
                         aside.error()};
        if (aside.value())
            std::fprintf(stderr, "%s\n", aside.value()->c_str());
    }
    return {};
}

Result<FinishedInstall> finish_interrupted_install(const std::filesystem::path& app_dir,
                                                   std::chrono::milliseconds wait) {
    const std::filesystem::path path = journal_path(app_dir);
    std::error_code error;
    // The usual start: a look at two names that are not there. An installer makes the lock
    // before the shell that started it has ended, the journal only later.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error)) &&
        !std::filesystem::exists(
            std::filesystem::symlink_status(install_lock_path(app_dir), error)))
        return FinishedInstall{};
    if (auto aside = set_aside_odd_install_entries(app_dir); !aside)
        return Error{aside.error()};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool said = false;
    for (;;) {
        auto lock = InstallLock::try_take(install_lock_path(app_dir));
        if (!lock)
            return Error{"the install lock cannot be taken: " + lock.error()};
        if (lock.value()) {
            auto finished = finish_install(app_dir);
            lock.value()->remove();
            return finished;
        }
        // An installer holds it. Once its new version is up, this start meets that shell as a
        // second copy; before that it would take its place, and the installer would see its new
        // version end at once.
        auto text = read_small_file(path, k_max_journal_bytes);
        if (text && text.value()) {
            auto journal = parse_journal(*text.value());
            if (journal && (journal.value().stage == InstallStage::Probation ||
                            journal.value().stage == InstallStage::Proven))
                return FinishedInstall{};
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return Error{"an update is being installed; start again once it is done"};
        if (!said) {
            std::fprintf(stderr, "velm: an update is being installed; this start waits for it\n");
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

} // namespace velm
