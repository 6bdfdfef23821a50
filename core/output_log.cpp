// The output log's writer, rotation, pipe readers and tail reader.
#include "core/output_log.h"

#include "core/platform/known_folders.h"
#include "core/utc_time.h"
#include "core/utf8.h"

#include <array>
#include <charconv>
#include <system_error>

namespace velm {

namespace fs = std::filesystem;

namespace {

// Pending output beyond this is written out without waiting for the reader to go idle.
constexpr std::size_t k_flush_bytes = 64 * 1024;

// At or above the cap counts as over, so a file exactly k_output_log_cap bytes long is rotated.
bool over_cap(std::uint64_t size) {
    return size >= k_output_log_cap;
}

// Path bytes that are not UTF-8 go through utf8_lenient, as other invalid text here does, so the
// marker line stays valid text.
std::string program_text(const fs::path& program) {
    return utf8_lenient(program.native());
}

} // namespace

// Logs live under the data home, not the config home: <data home>/<identifier>/logs/<log name>.
Result<fs::path> output_log_path(const AppIdentity& identity) {
    auto data = data_home();
    if (!data)
        return Error{data.error()};
    return data.value() / std::string(identity.identifier) / "logs" /
           std::string(k_output_log_name);
}

std::string log_timestamp_now() {
    return utc_timestamp(unix_seconds_now().value_or(0));
}

// One line such as "--- spawn <timestamp> program=<program> ---"; the writer adds the line break.
std::string spawn_marker(std::string_view timestamp, const fs::path& program) {
    std::string line = "--- spawn ";
    line += timestamp;
    line += " program=";
    line += program_text(program);
    line += " ---";
    return line;
}

std::string failed_spawn_marker(std::string_view timestamp, const fs::path& program,
                                std::string_view message) {
    std::string line = "--- spawn FAILED ";
    line += timestamp;
    line += " program=";
    line += program_text(program);
    line += " error=";
    line += message;
    line += " ---";
    return line;
}

OutputLogWriter::OutputLogWriter(fs::path path) : m_path(std::move(path)) {
    reopen();
}

// Pending lines go to the old file before it is closed. A log already at the cap is rotated first;
// if the freshly opened file is still over the cap, as when the rename failed, the writer stays
// closed and later lines are dropped instead of growing the file.
void OutputLogWriter::reopen() {
    flush();
    m_file.close();
    m_size = 0;
    std::error_code error;
    fs::create_directories(m_path.parent_path(), error);
    if (error)
        return;
    auto size_on_disk = fs::file_size(m_path, error);
    if (!error && over_cap(size_on_disk))
        rotate_output_log(m_path);
    auto file = File::open_append(m_path);
    if (!file)
        return;
    auto size = file.value().size();
    std::uint64_t opened_size = size ? size.value() : 0;
    if (over_cap(opened_size))
        return;
    m_file = std::move(file.value());
    m_size = opened_size;
}

void OutputLogWriter::write_line(std::string_view text) {
    append_line(text);
    flush();
}

// m_size counts pending bytes too, so the cap is judged on what the file will hold. A line of 64
// KiB or more first flushes pending lines to keep order, then goes out directly; a failed write
// closes the file until the next reopen. Crossing the cap flushes and reopens, which rotates the
// log.
void OutputLogWriter::append_line(std::string_view text) {
    if (!m_file.is_open())
        return;
    if (text.size() >= k_flush_bytes) {
        // A long line goes straight out rather than through a copy.
        flush();
        if (!m_file.is_open())
            return;
        if (!m_file.write_all(text, "\n")) {
            m_file.close();
            return;
        }
    } else {
        m_pending.append(text);
        m_pending.push_back('\n');
    }
    m_size += text.size() + 1;
    if (over_cap(m_size)) {
        flush();
        if (m_file.is_open())
            reopen();
    } else if (m_pending.size() >= k_flush_bytes) {
        flush();
    }
}

// A failed write closes the file; pending text is cleared either way, so it never piles up behind
// a closed file.
void OutputLogWriter::flush() {
    if (m_pending.empty())
        return;
    if (m_file.is_open() && !m_file.write_all(m_pending))
        m_file.close();
    m_pending.clear();
}

fs::path archive_path(const fs::path& log_path, std::uint32_t index) {
    return log_path.parent_path() / (log_path.filename().native() + "." + std::to_string(index));
}

// Only the log's file name, a dot and digits count; a number beyond the uint32 range fails
// from_chars and is skipped. "a.log.07" and "a.log.7" both give 7, so the sorted list is made
// unique.
std::vector<std::uint32_t> archive_indices(const fs::path& log_path) {
    std::vector<std::uint32_t> indices;
    std::string prefix = log_path.filename().native() + ".";
    std::error_code error;
    fs::directory_iterator it(log_path.parent_path(), error);
    if (error)
        return indices;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().native();
        if (!utf8_valid(name) || !name.starts_with(prefix))
            continue;
        std::string_view digits = std::string_view(name).substr(prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        std::uint32_t index = 0;
        auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (failure == std::errc() && end == digits.data() + digits.size())
            indices.push_back(index);
    }
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

// An archive whose size cannot be read, for instance one removed meanwhile, is left out; entries
// come in ascending index order.
std::vector<ArchiveEntry> list_archives(const fs::path& log_path) {
    std::vector<ArchiveEntry> archives;
    for (std::uint32_t index : archive_indices(log_path)) {
        std::error_code error;
        fs::path path = archive_path(log_path, index);
        auto size = fs::file_size(path, error);
        if (!error)
            archives.push_back({path.filename().string(), size});
    }
    return archives;
}

// Indices at or above k_output_log_archives are removed, the rest move up one from the highest
// down so each rename's target is already free, and the live log becomes index 1. With a limit of
// 3 and archives 1 to 3: 3 is removed, 2 becomes 3, 1 becomes 2. Errors are ignored; reopen checks
// the size afterwards.
void rotate_output_log(const fs::path& log_path) {
    auto indices = archive_indices(log_path);
    std::error_code ignored;
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        if (*it >= k_output_log_archives)
            fs::remove(archive_path(log_path, *it), ignored);
    }
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        if (*it < k_output_log_archives)
            fs::rename(archive_path(log_path, *it), archive_path(log_path, *it + 1), ignored);
    }
    fs::rename(log_path, archive_path(log_path, 1), ignored);
}

// For a 10000-byte file and max_bytes 4096 it seeks to 5904, reads the rest and drops text up to
// the first line feed, the partial first line. A size that cannot be read counts as 0, so the
// whole file is read uncut.
std::string read_tail(const fs::path& path, std::uint64_t max_bytes) {
    auto file = File::open_read(path);
    if (!file)
        return {};
    auto size = file.value().size();
    std::uint64_t length = size ? size.value() : 0;
    if (!file.value().seek(length > max_bytes ? length - max_bytes : 0))
        return {};
    auto bytes = file.value().read_to_end();
    if (!bytes)
        return {};
    std::string text = utf8_lenient(bytes.value());
    if (length > max_bytes) {
        auto newline = text.find('\n');
        if (newline != std::string::npos)
            text.erase(0, newline + 1);
    }
    return text;
}

// Removes a final line feed, then a carriage return before it, so both kinds of line end leave the
// bare line.
std::string_view strip_line_end(std::string_view piece) {
    if (piece.ends_with('\n'))
        piece.remove_suffix(1);
    if (piece.ends_with('\r'))
        piece.remove_suffix(1);
    return piece;
}

// Reads without blocking until the pipe is empty, sends out the gathered echo and log text, then
// waits for more; any status but Data or Empty ends the loop. Each line is echoed in batches like
// the log, appended to the shared writer under its mutex and checked for a milestone.
void run_pipe_reader(PipeReadEnd pipe, const PipeReaderOptions& options) {
    std::string echo_pending;
    auto flush = [&] {
        if (!echo_pending.empty()) {
            options.echo(echo_pending);
            echo_pending.clear();
        }
        if (options.log) {
            std::lock_guard lock(options.log->mutex);
            options.log->writer.flush();
        }
    };
    std::string decoded;
    auto handle = [&](std::string_view piece) {
        std::string_view line = strip_line_end(piece);
        // A line that is not valid UTF-8 is replaced by its lenient form in decoded, which the
        // view then points into until the next line.
        if (!utf8_valid(line)) {
            decoded = utf8_lenient(line);
            line = decoded;
        }
        if (options.echo) {
            // Pending echo text goes first so lines keep their order.
            if (line.size() >= k_flush_bytes) {
                if (!echo_pending.empty()) {
                    options.echo(echo_pending);
                    echo_pending.clear();
                }
                options.echo(line);
                options.echo("\n");
            } else {
                echo_pending.append(line);
                echo_pending.push_back('\n');
                if (echo_pending.size() >= k_flush_bytes) {
                    options.echo(echo_pending);
                    echo_pending.clear();
                }
            }
        }
        if (options.log) {
            std::lock_guard lock(options.log->mutex);
            options.log->writer.append_line(line);
        }
        if (options.milestones) {
            if (auto milestone = parse_milestone(line))
                options.milestones->record(std::move(*milestone));
        }
    };

    LineSplitter splitter;
    std::array<char, k_pipe_read_bytes> buffer;
    for (;;) {
        PipeChunk chunk = pipe.read_now(buffer);
        if (chunk.status == PipeStatus::Data) {
            splitter.feed(std::string_view(buffer.data(), chunk.size), handle);
        } else if (chunk.status == PipeStatus::Empty) {
            // Nothing more for now: what was gathered goes out before the wait.
            flush();
            pipe.wait_readable();
        } else {
            break;
        }
    }
    // A last line without a line break still reaches the handler before the final flush.
    splitter.finish(handle);
    flush();
    pipe.close();
}

} // namespace velm
