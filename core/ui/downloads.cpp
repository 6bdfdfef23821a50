// Downloads: naming, staging, the pending table, the save job, the move rule, the safe default.
#include "core/ui/downloads.h"

#include "core/base/thread_rules.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/text/utf8.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace velm {

namespace fs = std::filesystem;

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
    std::error_code error;
    fs::create_directories(staging.value(), error);
    if (error)
        return Error{error.message()};
    // Downloads of a page are nobody else's business on a shared machine.
    fs::permissions(staging.value(), fs::perms::owner_all, fs::perm_options::replace, error);
    std::uint64_t id = next_download_sequence();
    return StagedDownload{
        .id = id,
        .url = std::string(url),
        .staged_path = staging.value() / (std::to_string(id) + "-" + name),
        .suggested_name = std::move(name),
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
    fs::path partial = target;
    fs::path partial_name = target.has_filename() ? target.filename() : fs::path("download");
    partial_name += ".partial";
    partial.replace_filename(partial_name);
    // The copy leaves nothing of its own behind when it fails.
    if (auto copied = steps.copy(source, partial); !copied)
        return copied;
    if (auto renamed = steps.rename(partial, target); !renamed) {
        (void)steps.remove(partial);
        return renamed;
    }
    return steps.remove(source);
}

void start_detached(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

void run_save_job(Host& host, const std::string& suggested_name, const fs::path& staged_path) {
    expect_worker_thread();
    std::optional<fs::path> chosen = host.save_file_dialog(suggested_name);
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

void show_save_error(Host& host, const StartWorker& start) {
    start([&host] { host.message_box(MessageKind::Error, k_save_error_text); });
}

void finish_download(Host& host, PendingDownloads& pending, std::uint64_t id, bool succeeded,
                     const std::optional<fs::path>& final_path, const StartWorker& start) {
    std::optional<StagedDownload> entry = pending.take(id);
    if (!entry)
        return;
    if (succeeded && final_path) {
        start([&host, name = entry->suggested_name, path = *final_path] {
            run_save_job(host, name, path);
        });
        return;
    }
    (void)remove_file(entry->staged_path);
    show_save_error(host, start);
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

std::string numbered_download_name(std::string_view name, unsigned number) {
    if (number == 0)
        return std::string(name);
    std::string suffix = " (" + std::to_string(number) + ")";
    auto dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return std::string(name) + suffix;
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

Result<fs::path> publish_download(const fs::path& staged_path, const fs::path& folder,
                                  std::string_view name) {
    // Nothing: the folder is on another file system than from.
    auto place = [&](const fs::path& from) -> Result<std::optional<fs::path>> {
        for (unsigned n = 0; n < k_max_numbered_names; ++n) {
            fs::path candidate = folder / path_from_text(numbered_download_name(name, n));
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

} // namespace velm
