// The output log's writer, rotation, pipe readers and tail reader.
#include "core/server/output_log.h"

#include "core/platform/file.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/text/utc_time.h"
#include "core/text/utf8.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace velm {

namespace fs = std::filesystem;

namespace {

// A reader gathers output and writes it out when this much is pending, when the server pauses
// for k_quiet_wait, or when the oldest gathered line has waited k_max_hold: many lines per
// system call under a flood, a line in the log within milliseconds otherwise.
constexpr std::size_t k_flush_bytes = 64 * 1024;
constexpr auto k_quiet_wait = std::chrono::milliseconds(2);
constexpr auto k_max_hold = std::chrono::milliseconds(20);

bool over_cap(std::uint64_t size) {
    return size >= k_output_log_cap;
}

// Nearly every server line is ASCII; checking eight bytes at a time keeps the full UTF-8 check
// for the lines that need it.
bool is_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull)
            return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) & 0x80)
            return false;
    }
    return true;
}

bool ends_with_newline(const fs::path& path, std::uint64_t size) {
    auto file = File::open_read(path);
    if (!file || !file.value().seek(size - 1))
        return true;
    // Anything that cannot be told counts as a whole line: at worst a line is glued on.
    auto last = file.value().read_some(1);
    if (!last || last.value().empty())
        return true;
    return last.value() == "\n";
}

std::string program_text(const fs::path& program) {
    return path_text(program);
}

} // namespace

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

std::string spawn_marker(std::string_view timestamp, const fs::path& program) {
    std::string line = "--- spawn ";
    line += timestamp;
    line += " program=";
    line += program_text(program);
    line += " ---";
    return line;
}

std::string unanswered_marker(std::string_view timestamp, std::uint32_t missed) {
    std::string line = "--- stopped answering ";
    line += timestamp;
    line += " missed=" + std::to_string(missed);
    line += " health checks; ending the server's tree ---";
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
    // A writer whose first reopen() fails has no file and drops every line until a later reopen()
    // succeeds.
    reopen();
}

void OutputLogWriter::reopen() {
    // Pending bytes are flushed into the old file before it closes, so a rotation never moves them
    // into the new log; m_size is zeroed so that any early return leaves an empty, fileless
    // writer.
    flush();
    m_file.close();
    m_size = 0;
    std::error_code error;
    fs::create_directories(m_path.parent_path(), error);
    if (error)
        return;
    // Whatever is not a file there (a pipe, a link) is moved aside, so the log goes on.
    if (auto odd = set_aside_odd_entry(m_path); odd && odd.value())
        std::fprintf(stderr, "%s\n", odd.value()->c_str());
    // The size on disk is checked before opening so that a file already at the cap is rotated
    // away; a stat error, such as no file yet, skips rotation.
    auto size_on_disk = fs::file_size(m_path, error);
    if (!error && over_cap(size_on_disk))
        rotate_output_log(m_path);
    auto file = File::open_append(m_path);
    if (!file)
        return;
    // The size is read again through the open handle. If it is still at or over the cap (the
    // rotation's rename did nothing), the file is not kept, and lines are dropped.
    auto size = file.value().size();
    std::uint64_t opened_size = size ? size.value() : 0;
    if (over_cap(opened_size))
        return;
    m_file = std::move(file.value());
    m_size = opened_size;
    // A write that failed half-way (a full disk) left a broken last line; the next line, often a
    // marker, must not be glued onto it.
    if (opened_size > 0 && !ends_with_newline(m_path, opened_size)) {
        // The repair newline goes through m_pending and is counted in m_size like any other byte.
        m_pending.push_back('\n');
        m_size += 1;
    }
}

void OutputLogWriter::write_line(std::string_view text) {
    // The flush also writes out anything gathered earlier by append_line, in order.
    append_line(text);
    flush();
}

void OutputLogWriter::append_line(std::string_view text) {
    if (!m_file.is_open())
        return;
    // Pending bytes are flushed before the long line so the log keeps the order the lines came in.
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
    // The size counts the line and its newline even while it is only pending, so the cap check
    // below sees it at once.
    m_size += text.size() + 1;
    // Example: m_size is 10 bytes under 5 MiB and a 20-byte line arrives, so m_size is 11 over the
    // cap. The line is flushed into the current file, which then becomes archive 1, and reopen()
    // finds it at the cap, rotates it and starts an empty log.
    if (over_cap(m_size)) {
        flush();
        // A failed flush has closed the file, and then the writer stays without one instead of
        // reopening.
        if (m_file.is_open())
            reopen();
    } else if (m_pending.size() >= k_flush_bytes) {
        flush();
    }
}

void OutputLogWriter::append_lines(std::string_view lines) {
    if (!m_file.is_open())
        return;
    // When the cap falls inside the run, or the run is large, each line goes through append_line
    // so rotation cuts at the same line as it would line by line.
    if (over_cap(m_size + lines.size()) || lines.size() >= k_flush_bytes) {
        // The cap falls inside: line by line, so that the log is cut where it would be.
        while (!lines.empty()) {
            auto newline = lines.find('\n');
            append_line(lines.substr(0, newline));
            // Each line ends in "\n", so the last find lands on the final byte and the loop ends
            // with lines empty.
            lines.remove_prefix(newline == std::string_view::npos ? lines.size() : newline + 1);
        }
        return;
    }
    m_pending.append(lines);
    m_size += lines.size();
    if (m_pending.size() >= k_flush_bytes)
        flush();
}

void OutputLogWriter::flush() {
    if (m_pending.empty())
        return;
    // A failed write closes the file until the next reopen(); the pending text is cleared either
    // way so it cannot keep growing.
    if (m_file.is_open() && !m_file.write_all(m_pending))
        m_file.close();
    m_pending.clear();
}

fs::path archive_path(const fs::path& log_path, std::uint32_t index) {
    fs::path name = log_path.filename();
    // Example: index 3 beside server-output.log gives server-output.log.3 in the same folder.
    name += "." + std::to_string(index);
    return log_path.parent_path() / name;
}

std::vector<std::uint32_t> archive_indices(const fs::path& log_path) {
    std::vector<std::uint32_t> indices;
    std::string prefix = path_text(log_path.filename()) + ".";
    std::error_code error;
    fs::directory_iterator it(log_path.parent_path(), error);
    if (error)
        return indices;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        fs::path entry = it->path().filename();
        if (!path_is_utf8(entry))
            continue;
        std::string name = path_text(entry);
        if (!name.starts_with(prefix))
            continue;
        std::string_view digits = std::string_view(name).substr(prefix.size());
        // The digits-only test rejects signs and spaces that from_chars would not read as part of
        // the name; from_chars then rejects a value too large for 32 bits.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        std::uint32_t index = 0;
        auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (failure == std::errc() && end == digits.data() + digits.size())
            indices.push_back(index);
    }
    // Leading zeros read as the same number (".01" and ".1" both give 1), so duplicates are
    // removed after sorting.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

std::vector<ArchiveEntry> list_archives(const fs::path& log_path) {
    std::vector<ArchiveEntry> archives;
    for (std::uint32_t index : archive_indices(log_path)) {
        std::error_code error;
        fs::path path = archive_path(log_path, index);
        // The size is read from the path rebuilt from the number, so ".01" is looked up as ".1".
        auto size = fs::file_size(path, error);
        if (!error)
            archives.push_back({path_text(path.filename()), size});
    }
    return archives;
}

void rotate_output_log(const fs::path& log_path) {
    auto indices = archive_indices(log_path);
    std::error_code ignored;
    // Descending order is not needed for the deletes, but the renames below need it.
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        if (*it >= k_output_log_archives)
            fs::remove(archive_path(log_path, *it), ignored);
    }
    // Renaming from the highest number down frees each target before it is used. With archives 1,
    // 2 and 3, the order is 3 to 4, 2 to 3, 1 to 2, and then the log becomes 1. An archive 4
    // becomes 5 and is deleted at the next rotation.
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        if (*it < k_output_log_archives)
            fs::rename(archive_path(log_path, *it), archive_path(log_path, *it + 1), ignored);
    }
    fs::rename(log_path, archive_path(log_path, 1), ignored);
}

std::string read_tail(const fs::path& path, std::uint64_t max_bytes) {
    auto file = File::open_read(path);
    if (!file)
        return {};
    auto size = file.value().size();
    std::uint64_t length = size ? size.value() : 0;
    // Example: a 10000-byte file with max_bytes 4096 is read from offset 5904; a shorter file is
    // read from offset 0.
    if (!file.value().seek(length > max_bytes ? length - max_bytes : 0))
        return {};
    auto bytes = file.value().read_to_end();
    if (!bytes)
        return {};
    std::string text = utf8_lenient(bytes.value());
    // Only a cut file loses its first, probably partial, line; when the tail holds no newline at
    // all it is kept whole.
    if (length > max_bytes) {
        auto newline = text.find('\n');
        if (newline != std::string::npos)
            text.erase(0, newline + 1);
    }
    return text;
}

std::string_view strip_line_end(std::string_view piece) {
    if (piece.ends_with('\n'))
        piece.remove_suffix(1);
    if (piece.ends_with('\r'))
        piece.remove_suffix(1);
    return piece;
}

void run_pipe_reader(PipeReadEnd pipe, const PipeReaderOptions& options) {
    std::string echo_pending;
    // The echo goes out first, then the writer's pending lines, under the shared lock because the
    // other pipe's reader writes through the same writer.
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
        if (!is_ascii(line) && !utf8_valid(line)) {
            // The decoded copy is reused from line to line, and line points into it until the next
            // piece.
            decoded = utf8_lenient(line);
            line = decoded;
        }
        if (options.echo) {
            // A long line is echoed directly, after anything pending, so the echo keeps the order
            // and no large copy is made.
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
            if (auto milestone = parse_milestone(line)) {
                // on_milestone sees the milestone before record() takes it by move.
                if (options.on_milestone)
                    options.on_milestone(*milestone);
                options.milestones->record(std::move(*milestone));
            }
        }
    };

    // A run of whole lines that needs no change (no "\r", valid UTF-8) goes out as it came: one
    // copy and one hold of the writer's lock for the run instead of one per line.
    auto handle_run = [&](std::string_view run) {
        if (options.echo) {
            echo_pending.append(run);
            if (echo_pending.size() >= k_flush_bytes) {
                options.echo(echo_pending);
                echo_pending.clear();
            }
        }
        if (options.log) {
            std::lock_guard lock(options.log->mutex);
            options.log->writer.append_lines(run);
        }
        if (options.milestones) {
            // Only a line holding "{" can be a milestone.
            for (auto brace = run.find('{'); brace != std::string_view::npos;
                 brace = run.find('{', brace)) {
                auto start = run.rfind('\n', brace);
                start = start == std::string_view::npos ? 0 : start + 1;
                auto end = run.find('\n', brace);
                if (auto milestone = parse_milestone(run.substr(start, end - start))) {
                    if (options.on_milestone)
                        options.on_milestone(*milestone);
                    options.milestones->record(std::move(*milestone));
                }
                brace = end;
            }
        }
    };

    LineSplitter splitter;
    auto take = [&](std::string_view bytes) {
        // A held partial line is completed first, from this chunk's bytes up to and including
        // their first newline, so that any run below starts at a line's beginning.
        if (splitter.holds_partial_line()) {
            auto newline = bytes.find('\n');
            std::size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
            splitter.feed(bytes.substr(0, end), handle);
            bytes.remove_prefix(end);
        }
        auto last = bytes.rfind('\n');
        // A run is taken whole only when nothing is held. Since a chunk holds at most
        // k_pipe_read_bytes, no line in a run can reach k_max_line_bytes, so skipping the splitter
        // loses no cut.
        if (last != std::string_view::npos && !splitter.holds_partial_line()) {
            std::string_view run = bytes.substr(0, last + 1);
            // A run holding "\r" or invalid UTF-8 goes line by line so that handle strips and
            // decodes each line.
            if (run.find('\r') == std::string_view::npos && (is_ascii(run) || utf8_valid(run)))
                handle_run(run);
            else
                splitter.feed(run, handle);
            bytes.remove_prefix(last + 1);
        }
        // The bytes after the last newline, if any, stay in the splitter as a partial line.
        splitter.feed(bytes, handle);
    };

    std::array<char, k_pipe_read_bytes> buffer;
    auto held_since = std::chrono::steady_clock::now();
    bool holding = false;
    for (;;) {
        PipeChunk chunk = pipe.read_now(buffer);
        // End and Failed both stop reading; other statuses that are not Data fall through to the
        // wait below.
        if (chunk.status == PipeStatus::End || chunk.status == PipeStatus::Failed)
            break;
        if (chunk.status == PipeStatus::Data) {
            if (!holding) {
                holding = true;
                held_since = std::chrono::steady_clock::now();
            }
            take(std::string_view(buffer.data(), chunk.size));
            // The hold is measured from the first data gathered since the last flush and is
            // checked only after data arrives; a pause is left to the wait below.
            if (std::chrono::steady_clock::now() - held_since >= k_max_hold) {
                flush();
                holding = false;
            }
            // A full buffer means more is most likely waiting.
            if (chunk.size == buffer.size())
                continue;
        }
        // The output paused: what was gathered goes out unless more follows at once.
        if (!pipe.wait_readable(k_quiet_wait)) {
            flush();
            holding = false;
            pipe.wait_readable();
        }
    }
    // A last line with no newline is handled like any other before the final flush and the close.
    splitter.finish(handle);
    flush();
    pipe.close();
}

} // namespace velm
