// Downloads: naming, staging, the pending table, the save job, the move rule, the safe default.
#include "core/ui/downloads.h"

#include "core/base/thread_rules.h"
#include "core/platform/disk_space.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/platform/private_dir.h"
#include "core/text/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

namespace velm {

namespace fs = std::filesystem;

DownloadRule download_rule(Role role, std::string_view window) {
    // A person answers the save dialog at the admin's desk; the admin's TV window shows on a
    // screen nobody may be sitting at, and client and TV machines are displays.
    return DownloadRule{
        .asks_where = role == Role::Admin && window == "main",
        .window = std::string(window),
    };
}

namespace {

// Tries of numbered names before the folder counts as full.
constexpr unsigned k_max_numbered_names = 10000;

bool replaced_by_underscore(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
        return true;
    switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
        return true;
    default:
        return false;
    }
}

// The White_Space property; the controls among it are underscores by the time this is asked.
bool unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The last normal component: trailing separators and "." components do not count, and a path
// that ends in ".." or is only separators has none.
std::string_view last_component(std::string_view path) {
    for (;;) {
        while (path.ends_with('/'))
            path.remove_suffix(1);
        if (path == "." || path.ends_with("/."))
            path.remove_suffix(1);
        else
            break;
    }
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name == ".." ? std::string_view{} : name;
}

std::atomic<std::uint64_t> g_download_sequence{0};
std::atomic<std::uint64_t> g_publish_temp_sequence{0};

} // namespace

std::string suggested_download_name(std::string_view proposed_path) {
    // Valid text from here on, so every step can walk it character by character.
    std::string text = utf8_lenient(last_component(proposed_path));
    std::string name;
    std::size_t i = 0;
    bool leading = true;
    while (i < text.size()) {
        char32_t c = 0;
        std::size_t length = std::max<std::size_t>(utf8_detail::decode_one(text, i, c), 1);
        bool underscore = replaced_by_underscore(c);
        // An underscore is not white space, so a replaced control ends the leading run.
        if (!(leading && !underscore && unicode_white_space(c))) {
            leading = false;
            name += underscore ? std::string_view("_") : std::string_view(text).substr(i, length);
        }
        i += length;
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
    return name.empty() ? std::string("download") : name;
}

Result<fs::path> download_staging_dir(const AppIdentity& identity) {
    auto data = data_home();
    if (!data)
        return data;
    return data.value() / identity.identifier / "downloads-tmp";
}

void clean_download_staging(const AppIdentity& identity) {
    auto staging = download_staging_dir(identity);
    if (!staging)
        return;
    std::error_code ignored;
    fs::remove_all(staging.value(), ignored);
}

std::uint64_t next_download_sequence() {
    return g_download_sequence.fetch_add(1);
}

Result<StagedDownload> stage_download(const AppIdentity& identity, std::string_view url,
                                      std::string_view proposed_path) {
    std::string name = suggested_download_name(proposed_path);
    auto staging = download_staging_dir(identity);
    if (!staging)
        return Error{staging.error()};
    // Downloads of a page are nobody else's business on a shared machine.
    if (auto made = ensure_private_dir(staging.value()); !made)
        return Error{made.error()};
    std::uint64_t id = next_download_sequence();
    return StagedDownload{
        .id = id,
        .url = std::string(url),
        .staged_path = staging.value() / std::to_string(id),
        .suggested_name = numbered_download_name(name, 0),
    };
}

void PendingDownloads::insert(StagedDownload download) {
    std::lock_guard lock(m_mutex);
    std::uint64_t id = download.id;
    m_entries.insert_or_assign(id, std::move(download));
}

std::optional<StagedDownload> PendingDownloads::take(std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto node = m_entries.extract(id);
    if (node.empty())
        return std::nullopt;
    return std::move(node.mapped());
}

std::size_t PendingDownloads::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

PendingDownloads& pending_downloads() {
    static PendingDownloads table;
    return table;
}

Result<void> move_download(const fs::path& source, const fs::path& target, const MoveSteps& steps) {
    if (steps.rename(source, target))
        return {};
    constexpr std::string_view suffix = ".partial";
    std::string name = target.has_filename() ? path_text(target.filename()) : "download";
    // A name the file system only just takes would not take the suffix.
    std::size_t room = max_file_name_bytes(target.parent_path());
    name = numbered_download_name(name, 0, room > suffix.size() ? room - suffix.size() : 1);
    fs::path partial = target;
    partial.replace_filename(path_from_text(name + std::string(suffix)));
    // The copy leaves nothing of its own behind when it fails.
    if (auto copied = steps.copy(source, partial); !copied)
        return copied;
    if (auto renamed = steps.rename(partial, target); !renamed) {
        (void)steps.remove(partial);
        return renamed;
    }
    return steps.remove(source);
}

std::optional<fs::path> save_dialog_folder() {
    std::error_code error;
    // Where the dialog otherwise opens is the working folder: wherever the shell was started.
    for (auto folder : {download_dir(), home_dir()})
        if (folder && fs::is_directory(folder.value(), error))
            return folder.value();
    return std::nullopt;
}

void run_save_job(Host& host, const std::string& suggested_name, const fs::path& staged_path) {
    expect_worker_thread();
    std::optional<fs::path> chosen = host.save_file_dialog(suggested_name, save_dialog_folder());
    if (!chosen) {
        (void)remove_file(staged_path);
        return;
    }
    Result<void> moved = chosen->is_absolute() ? move_download(staged_path, *chosen)
                                               : Result<void>(Error{"not a local path"});
    if (moved)
        return;
    (void)remove_file(staged_path);
    host.message_box(MessageKind::Error, k_save_error_text);
}

SaveQueue::SaveQueue(Host& host, SaveQueueOptions options)
    : m_host(host), m_options(std::move(options)),
      // Every open download may wait for its dialog, and one box beside them.
      m_worker(m_options.max_open + 1, m_options.start_thread) {}

void SaveQueue::say(std::string_view line) const {
    if (m_options.say)
        m_options.say(line);
    else
        std::fprintf(stderr, "velm: %.*s\n", static_cast<int>(line.size()), line.data());
}

bool SaveQueue::admit() {
    bool first_of_burst = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_open < m_options.max_open) {
            ++m_open;
            return true;
        }
        auto now = m_options.now();
        first_of_burst = !m_last_error || now - *m_last_error > m_options.burst_gap;
    }
    if (first_of_burst)
        say("downloads refused: " + std::to_string(m_options.max_open) +
            " are in transfer or waiting for the save dialog");
    report_error();
    return false;
}

void SaveQueue::finish(const StagedDownload& staged, bool succeeded,
                       const std::optional<fs::path>& final_path) {
    if (succeeded && final_path) {
        auto posted = m_worker.post([this, name = staged.suggested_name, path = *final_path] {
            run_save_job(m_host, name, path);
            close_one();
        });
        if (posted)
            return;
        // Without a thread there is no dialog and no box either.
        say("a download was dropped: " + posted.error());
        (void)remove_file(*final_path);
        close_one();
        return;
    }
    (void)remove_file(staged.staged_path);
    close_one();
    report_error();
}

void SaveQueue::close_one() {
    std::lock_guard lock(m_mutex);
    if (m_open > 0)
        --m_open;
}

void SaveQueue::report_error() {
    {
        std::lock_guard lock(m_mutex);
        auto now = m_options.now();
        bool same_burst = m_last_error && now - *m_last_error <= m_options.burst_gap;
        m_last_error = now;
        if (m_box_waiting || same_burst)
            return;
        m_box_waiting = true;
    }
    auto posted = m_worker.post([this] {
        m_host.message_box(MessageKind::Error, k_save_error_text);
        std::lock_guard lock(m_mutex);
        m_box_waiting = false;
    });
    if (!posted) {
        say("the download error box could not be shown: " + posted.error());
        std::lock_guard lock(m_mutex);
        m_box_waiting = false;
    }
}

std::size_t SaveQueue::open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void SaveQueue::wait_idle() const {
    m_worker.wait_idle();
}

void finish_download(SaveQueue& queue, PendingDownloads& pending, std::uint64_t id, bool succeeded,
                     const std::optional<fs::path>& final_path) {
    std::optional<StagedDownload> entry = pending.take(id);
    if (!entry)
        return;
    queue.finish(*entry, succeeded, final_path);
}

Result<fs::path> default_download_dir() {
    auto folder = download_dir();
    if (!folder)
        return folder;
    fs::path chosen = folder.value();
    // user-dirs.dirs names the home folder itself where the user has no download folder; also
    // spelt "$HOME/.", with a trailing slash or through a link.
    std::error_code same_error;
    if (auto home = home_dir();
        home && ((chosen / "").lexically_normal() == (home.value() / "").lexically_normal() ||
                 fs::equivalent(chosen, home.value(), same_error)))
        chosen = home.value() / "Downloads";
    std::error_code error;
    fs::create_directories(chosen, error);
    if (error)
        return Error{error.message()};
    return chosen;
}

std::string numbered_download_name(std::string_view name, unsigned number, std::size_t max_bytes) {
    std::string suffix = number == 0 ? std::string() : " (" + std::to_string(number) + ")";
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension; an extension that would leave too
    // little of the name is not kept whole.
    std::string_view stem = name, extension;
    if (dot != std::string_view::npos && dot != 0 && name.size() - dot <= max_bytes / 2) {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    std::size_t fixed = suffix.size() + extension.size();
    std::size_t room = max_bytes > fixed ? max_bytes - fixed : 0;
    std::string result(utf8_truncate(stem, room));
    result += suffix;
    result += extension;
    // Past the limit only when the limit leaves no room for the number itself.
    return result;
}

Result<fs::path> publish_download(const fs::path& staged_path, const fs::path& folder,
                                  std::string_view name) {
    std::size_t max_name = max_file_name_bytes(folder);
    // Nothing: the folder is on another file system than from.
    auto place = [&](const fs::path& from) -> Result<std::optional<fs::path>> {
        for (unsigned n = 0; n < k_max_numbered_names; ++n) {
            fs::path candidate = folder / path_from_text(numbered_download_name(name, n, max_name));
            auto moved = rename_no_replace(from, candidate);
            if (!moved)
                return Error{moved.error()};
            if (moved.value() == NoReplace::Moved)
                return std::optional<fs::path>(candidate);
            if (moved.value() == NoReplace::OtherFileSystem)
                return std::optional<fs::path>();
        }
        return Error{"no free name in " + path_text(folder)};
    };

    auto placed = place(staged_path);
    if (placed && placed.value())
        return *placed.value();
    if (!placed) {
        (void)remove_file(staged_path);
        return Error{placed.error()};
    }
    // Another file system: a hidden copy inside the folder first, so that the file shows under
    // its name only once it is whole.
    fs::path temp = folder / (".velm-" + std::to_string(::getpid()) + "-" +
                              std::to_string(g_publish_temp_sequence.fetch_add(1)) + ".partial");
    auto copied = copy_to_new_file(staged_path, temp);
    (void)remove_file(staged_path);
    if (!copied)
        return Error{copied.error()};
    placed = place(temp);
    if (placed && placed.value())
        return *placed.value();
    (void)remove_file(temp);
    return Error{placed ? std::string("the folder moved to another file system") : placed.error()};
}

Result<fs::path> kept_downloads_dir(const AppIdentity& identity) {
    auto data = data_home();
    if (!data)
        return data;
    fs::path kept = data.value() / identity.identifier / "downloads";
    if (auto made = ensure_private_dir(kept); !made)
        return Error{made.error()};
    return kept;
}

namespace {

// What stands at the download folder, for the line that says why it could not be used.
std::string why_unusable(const fs::path& folder, const std::string& error) {
    std::error_code ignored;
    if (fs::is_symlink(folder, ignored) && !fs::exists(folder, ignored))
        return "it is a link to " + path_text(fs::read_symlink(folder, ignored)) +
               ", which does not exist";
    return error;
}

} // namespace

Result<fs::path> land_download(const AppIdentity& identity, const fs::path& staged_path,
                               std::string_view name,
                               const std::function<void(std::string_view)>& say) {
    auto folder = default_download_dir();
    if (folder) {
        auto placed = publish_download(staged_path, folder.value(), name);
        if (!placed)
            say("the download " + std::string(name) + " could not be saved in " +
                path_text(folder.value()) + ": " + placed.error());
        return placed;
    }
    auto wanted = download_dir();
    std::string where = wanted ? path_text(wanted.value()) : std::string("the download folder");
    std::string why = wanted ? why_unusable(wanted.value(), folder.error()) : folder.error();
    auto kept = kept_downloads_dir(identity);
    auto placed = kept ? publish_download(staged_path, kept.value(), name)
                       : Result<fs::path>(Error{kept.error()});
    if (placed)
        say("the download folder " + where + " cannot be used (" + why + "); " + std::string(name) +
            " was saved as " + path_text(placed.value()));
    else {
        (void)remove_file(staged_path);
        say("the download folder " + where + " cannot be used (" + why + "), nor " +
            (kept ? path_text(kept.value()) : std::string("the shell's own folder")) + " (" +
            placed.error() + "); " + std::string(name) + " was not saved");
    }
    return placed;
}

} // namespace velm
