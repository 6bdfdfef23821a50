// The start record: read whole, pruned, written whole.
#include "core/shell/service_record.h"

#include "core/base/thread_rules.h"
#include "core/platform/file.h"
#include "core/platform/file_write.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/text/utc_time.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <thread>

namespace velm {

namespace {

// Twice what k_service_record_entries lines take; a larger file is not ours and starts afresh.
constexpr std::size_t k_record_bytes = 32 * 1024;

Result<std::filesystem::path> record_path(const AppIdentity& identity) {
    auto data = data_home();
    if (!data)
        return data;
    return data.value() / identity.identifier / "service-starts";
}

// Never follows a link or waits on a pipe at the record's place.
std::vector<ServiceRecordEntry> read_record(const std::filesystem::path& path) {
    // A record that cannot be opened or read counts as empty, so the next note writes a fresh file
    // holding only its own entry.
    auto file = File::open_state(path);
    if (!file)
        return {};
    auto text = file.value().read_to_end(k_record_bytes);
    return text ? parse_service_record(text.value()) : std::vector<ServiceRecordEntry>{};
}

void note(const AppIdentity& identity, ServiceRecordEntry::Kind kind) {
    auto now = unix_seconds_now();
    auto path = record_path(identity);
    // Without the clock or the data home, nothing is noted.
    if (!now || !path)
        return;
    // Only here, once per start or end: reading the record for the report leaves it be.
    auto aside = set_aside_odd_entry(path.value());
    if (!aside)
        std::fprintf(stderr, "velm: %s is not a file and could not be moved aside: %s\n",
                     path_text(path.value()).c_str(), aside.error().c_str());
    else if (aside.value())
        std::fprintf(stderr, "%s\n", aside.value()->c_str());
    // Read, add and prune, then replace whole. If the folder cannot be made or the write fails,
    // the entry is lost without a word.
    std::vector<ServiceRecordEntry> entries = read_record(path.value());
    add_service_record_entry(entries, {kind, *now});
    if (make_directories(path.value().parent_path()))
        (void)replace_file_contents(path.value(), render_service_record(entries));
}

// Early ends in a row, from the last: each start without an end after it that the next start
// (or now) followed within k_early_end_seconds.
int early_ends_in_a_row(const std::vector<ServiceRecordEntry>& entries, std::int64_t now) {
    // Walks back from the newest entry. For now=1000 with starts at 900, 950 and 990, the gaps are
    // 10, 40 and 50, all under 60, giving 3. An end, a gap of 60 or more, or an entry stamped
    // later than its successor stops the count.
    int early = 0;
    std::int64_t next = now;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->kind == ServiceRecordEntry::Kind::End || entry->seconds > next ||
            next - entry->seconds >= k_early_end_seconds)
            break;
        ++early;
        next = entry->seconds;
    }
    return early;
}

} // namespace

std::vector<ServiceRecordEntry> parse_service_record(std::string_view text) {
    std::vector<ServiceRecordEntry> entries;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still parsed.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        std::string_view word = line.substr(0, space);
        std::string_view digits = line.substr(space + 1);
        std::int64_t seconds = 0;
        auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
        // The number must fill the rest of the line and not be negative, so "start 12 " or a line
        // ending in CR is skipped. Valid numbers after unknown words are dropped too.
        if (error != std::errc{} || stop != digits.data() + digits.size() || seconds < 0)
            continue;
        if (word == "start")
            entries.push_back({ServiceRecordEntry::Kind::Start, seconds});
        else if (word == "end")
            entries.push_back({ServiceRecordEntry::Kind::End, seconds});
    }
    return entries;
}

// The inverse of parse_service_record, so a written record reads back to the same entries.
std::string render_service_record(const std::vector<ServiceRecordEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        text += entry.kind == ServiceRecordEntry::Kind::Start ? "start " : "end ";
        text += std::to_string(entry.seconds);
        text += '\n';
    }
    return text;
}

int count_restarts(const std::vector<ServiceRecordEntry>& entries, std::int64_t now) {
    int restarts = 0;
    // Starts at index 1 because the first entry has no predecessor to judge by. Take start 100,
    // start 200, end 300, start 400 with now=500: only the start at 200 counts.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        // Entries after now (a clock set back) are outside the window.
        bool in_window = entry.seconds <= now && now - entry.seconds < k_restart_window_seconds;
        if (in_window && entry.kind == ServiceRecordEntry::Kind::Start &&
            entries[i - 1].kind == ServiceRecordEntry::Kind::Start)
            ++restarts;
    }
    return restarts;
}

void add_service_record_entry(std::vector<ServiceRecordEntry>& entries, ServiceRecordEntry entry) {
    entries.push_back(entry);
    // A clock set back leaves later entries behind it: they count as outside the window.
    std::size_t first = entries.size() - 1;
    // Moves back while the earlier entry is within the window of the new one and not later than
    // it; a later stamp stops the walk there.
    while (first > 0 && entry.seconds - entries[first - 1].seconds < k_restart_window_seconds &&
           entries[first - 1].seconds <= entry.seconds)
        --first;
    // The entry before the window tells whether the window's first start was a restart.
    if (first > 0)
        --first;
    // The cap keeps the newest 512 even when the window holds more.
    if (entries.size() - first > k_service_record_entries)
        first = entries.size() - k_service_record_entries;
    // With no pruning needed, first is 0 and nothing is erased.
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(first));
}

std::int64_t restart_pause_seconds(const std::vector<ServiceRecordEntry>& entries,
                                   std::int64_t now) {
    int early = early_ends_in_a_row(entries, now);
    if (early < 2)
        return 0;
    // 2 early ends give 1 s, 3 give 2, 4 give 4, 5 give 8, and 6 reach 16, which is cut to 15; the
    // loop stops doubling once the pause reaches the cap.
    std::int64_t pause = 1;
    for (int i = 2; i < early && pause < k_restart_pause_max_seconds; ++i)
        pause *= 2;
    return std::min(pause, k_restart_pause_max_seconds);
}

void pause_after_early_ends(const AppIdentity& identity, const ServiceManagerInfo& service) {
    expect_main_thread();
    if (!service.managed)
        return;
    auto now = unix_seconds_now();
    auto path = record_path(identity);
    if (!now || !path)
        return;
    auto entries = read_record(path.value());
    std::int64_t pause = restart_pause_seconds(entries, *now);
    if (pause == 0)
        return;
    // early_ends_in_a_row is counted again only for the message, from the same entries and now.
    std::fprintf(stderr, "velm: the last %d starts ended early; waiting %lld s before this one\n",
                 early_ends_in_a_row(entries, *now), static_cast<long long>(pause));
    // Blocks the main thread for the whole pause.
    std::this_thread::sleep_for(std::chrono::seconds(pause));
}

void record_service_start(const AppIdentity& identity, const ServiceManagerInfo& service) {
    expect_main_thread();
    if (service.managed)
        note(identity, ServiceRecordEntry::Kind::Start);
}

void record_service_end(const AppIdentity& identity, const ServiceManagerInfo& service) {
    expect_main_thread();
    if (service.managed)
        note(identity, ServiceRecordEntry::Kind::End);
}

int service_restarts_last_hour(const AppIdentity& identity, const ServiceManagerInfo& service,
                               std::int64_t now) {
    expect_main_thread();
    if (!service.managed)
        return 0;
    auto path = record_path(identity);
    // The caller supplies now; without a record path the count is 0.
    return path ? count_restarts(read_record(path.value()), now) : 0;
}

std::string service_manager_text(const ServiceManagerInfo& service, int restarts) {
    if (!service.managed)
        return "none";
    std::string text = "systemd";
    if (!service.unit.empty())
        text += " (" + service.unit + ")";
    // 1 takes the singular: "restarted 1 time in the last hour".
    text += ", restarted " + std::to_string(restarts) + (restarts == 1 ? " time" : " times") +
            " in the last hour";
    return text;
}

} // namespace velm
