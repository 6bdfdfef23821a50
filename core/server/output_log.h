// server-output.log: its place, its marker lines, the capped and rotated writer, the readers of
// the child's pipes and the tail that the fallback panel and the report show.
#pragma once

#include "core/base/result.h"
#include "core/identity/app_identity.h"
#include "core/platform/file.h"
#include "core/platform/pipe.h"
#include "core/server/boot_milestones.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

inline constexpr std::string_view k_output_log_name = "server-output.log";
// A file or a count is over the cap from this many bytes on.
inline constexpr std::uint64_t k_output_log_cap = 5 * 1024 * 1024;
// Archives kept beside the log: .1 (newest) to .5.
inline constexpr std::uint32_t k_output_log_archives = 5;

inline constexpr std::string_view k_job_object_assign_failed_line =
    "--- job-object assign failed; relying on taskkill only ---";
inline constexpr std::string_view k_job_object_unavailable_line =
    "--- job object unavailable; relying on taskkill only ---";
// The kill-on-close guard of earlier starts had ended (it can be killed, unlike a job object);
// a new one holds this start.
inline constexpr std::string_view k_guard_replaced_line =
    "--- kill-on-close guard had ended; a new one holds this start ---";

// Data home, the identifier, "logs", "server-output.log"; "unknown path" without a data home.
Result<std::filesystem::path> output_log_path(const AppIdentity& identity);

// The current time as the markers write it; a clock before 1970 counts as second 0.
std::string log_timestamp_now();
// "--- spawn <timestamp> program=<program> ---"
std::string spawn_marker(std::string_view timestamp, const std::filesystem::path& program);
// "--- spawn FAILED <timestamp> program=<program> error=<message> ---"
std::string failed_spawn_marker(std::string_view timestamp, const std::filesystem::path& program,
                                std::string_view message);
// "--- stopped answering <timestamp> missed=<n> health checks; ending the server's tree ---"
std::string unanswered_marker(std::string_view timestamp, std::uint32_t missed);

// Appends lines to the log, keeping it under the cap by rotation. Never fails: without a file
// (unopenable, not brought under the cap, or after a failed write) lines are dropped. Not
// thread-safe: shared writers sit behind a mutex.
class OutputLogWriter {
public:
    // Opens the log at path as reopen() does.
    explicit OutputLogWriter(std::filesystem::path path);

    // Closes the file, creates the folder, rotates a file that is over the cap and opens it for
    // appending.
    void reopen();
    // The text and a newline, written at once.
    void write_line(std::string_view text);
    // The same, but held back until flush() or until enough has gathered; size counts it at
    // once. Lets a busy reader write many lines per system call.
    void append_line(std::string_view text);
    // Whole lines, each already ending in "\n", as append_line would write them one by one.
    void append_lines(std::string_view lines);
    void flush();

    bool has_file() const { return m_file.is_open(); }
    // The size at opening plus every line counted since.
    std::uint64_t size() const { return m_size; }
    const std::filesystem::path& path() const { return m_path; }

private:
    File m_file;
    std::filesystem::path m_path;
    std::uint64_t m_size = 0;
    std::string m_pending;
};

// One start's writer, shared by its two pipe readers; held for one line at a time.
struct SharedOutputLog {
    explicit SharedOutputLog(std::filesystem::path path) : writer(std::move(path)) {}
    std::mutex mutex;
    OutputLogWriter writer;
};

// The archive numbers beside the log: names that are the log's name, ".", and an unsigned
// decimal number of 32 bits, nothing after; ascending, without duplicates. Rotation and the
// diagnostics report both list archives this way.
std::vector<std::uint32_t> archive_indices(const std::filesystem::path& log_path);
std::filesystem::path archive_path(const std::filesystem::path& log_path, std::uint32_t index);

struct ArchiveEntry {
    std::string name;
    std::uint64_t size;
    bool operator==(const ArchiveEntry&) const = default;
};
// The archives by ascending number with their sizes; one whose size cannot be read is left out.
std::vector<ArchiveEntry> list_archives(const std::filesystem::path& log_path);

// Deletes archives 5 and above, moves 4..0 one number up, and makes the log archive 1. Each
// step's failure is ignored.
void rotate_output_log(const std::filesystem::path& log_path);

// The last max_bytes of the file as text, starting at a whole line when the file is longer;
// invalid UTF-8 becomes U+FFFD. Any failure gives an empty text.
std::string read_tail(const std::filesystem::path& path, std::uint64_t max_bytes);

// Bytes per read from a pipe (a flooding server costs a third less CPU than with 8 KiB reads),
// and the most a line may hold before it is cut into pieces.
inline constexpr std::size_t k_pipe_read_bytes = 64 * 1024;
inline constexpr std::size_t k_max_line_bytes = 1024 * 1024;

// Cuts a byte stream into pieces: up to and including each "\n", but never more than
// k_max_line_bytes, so a server that prints without newlines cannot make it hold more.
class LineSplitter {
public:
    bool holds_partial_line() const { return !m_pending.empty(); }
    template <typename OnPiece> void feed(std::string_view bytes, OnPiece&& on_piece);
    // The unterminated rest at the end of input.
    template <typename OnPiece> void finish(OnPiece&& on_piece);

private:
    std::string m_pending;
};

// One trailing "\n" removed, then one trailing "\r".
std::string_view strip_line_end(std::string_view piece);

struct PipeReaderOptions {
    // Where lines go besides the log (the shell's own stream), several lines per call; none
    // when empty.
    std::function<void(std::string_view)> echo;
    // The start's shared writer; none when the log has no place.
    std::shared_ptr<SharedOutputLog> log;
    // Standard output only: the attempt's milestone list.
    std::shared_ptr<MilestoneList> milestones;
    // Each milestone once recorded; none when empty.
    std::function<void(const BootMilestone&)> on_milestone = {};
};

// Reads the pipe to its end on the calling thread: every line decoded leniently, echoed,
// logged and, with a list, offered to the milestone parser. Closes the pipe at the end.
void run_pipe_reader(PipeReadEnd pipe, const PipeReaderOptions& options);

template <typename OnPiece> void LineSplitter::feed(std::string_view bytes, OnPiece&& on_piece) {
    while (!bytes.empty()) {
        std::size_t window = std::min(k_max_line_bytes - m_pending.size(), bytes.size());
        std::size_t newline = bytes.substr(0, window).find('\n');
        if (newline != std::string_view::npos) {
            std::string_view piece = bytes.substr(0, newline + 1);
            bytes.remove_prefix(newline + 1);
            if (m_pending.empty()) {
                on_piece(piece);
            } else {
                m_pending.append(piece);
                on_piece(std::string_view(m_pending));
                m_pending.clear();
            }
            continue;
        }
        m_pending.append(bytes.substr(0, window));
        bytes.remove_prefix(window);
        if (m_pending.size() == k_max_line_bytes) {
            on_piece(std::string_view(m_pending));
            m_pending.clear();
        }
    }
}

template <typename OnPiece> void LineSplitter::finish(OnPiece&& on_piece) {
    if (!m_pending.empty()) {
        on_piece(std::string_view(m_pending));
        m_pending.clear();
    }
}

} // namespace velm
