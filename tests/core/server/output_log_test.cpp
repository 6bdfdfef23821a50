// The output log: its place, marker lines, the capped writer and its rotation, the pipe reader's
// line handling and the tail reader.
#include "core/server/output_log.h"
#include "core/text/utf8.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::IsolatedHome;
using test::read_file;
using test::TempDir;
using test::write_file;

// This is expected wherever input bytes are not valid UTF-8, or a path part cannot be represented.
const std::string k_replacement = "\xEF\xBF\xBD"; // U+FFFD
// 5 × 1024 × 1024 bytes, the size at which a log is rotated.
constexpr std::uint64_t k_cap = 5242880;

TEST(OutputLogPath, LiesInTheDataHomeUnderTheIdentifier) {
    IsolatedHome home;
    const AppIdentity& admin = app_identity(Role::Admin);
    auto path = output_log_path(admin);
    ASSERT_TRUE(path.ok());
    // The log lives at data home / identifier / logs / server-output.log.
    EXPECT_EQ(path.value(),
              home.data() / std::string(admin.identifier) / "logs" / "server-output.log");

    if (!test::known_folders_follow_environment())
        GTEST_SKIP() << "the Windows known folders cannot be made undeterminable from a test";
    // With both HOME and XDG_DATA_HOME unset, no data home can be found, and the error reads
    // "unknown path".
    test::ScopedEnv no_home("HOME", std::nullopt);
    test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    auto missing = output_log_path(admin);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "unknown path");
}

TEST(OutputLogMarkers, LinesReadExactly) {
    const std::string stamp = "2026-09-09 12:13:59 UTC";
    // Each pair is a produced line and its exact text. An empty program still writes "program=",
    // the error text is inserted as it is, and an unrepresentable path part becomes U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {spawn_marker(stamp, "/opt/velm/node"),
         "--- spawn 2026-09-09 12:13:59 UTC program=/opt/velm/node ---"},
        {failed_spawn_marker(stamp, "", "no server launch plan"),
         "--- spawn FAILED 2026-09-09 12:13:59 UTC program= error=no server launch plan ---"},
        {failed_spawn_marker(stamp, "/x/node", "No such file or directory (os error 2)"),
         "--- spawn FAILED 2026-09-09 12:13:59 UTC program=/x/node error=No such file or "
         "directory (os error 2) ---"},
        {spawn_marker(stamp, test::path_with_unrepresentable("/opt/v", "m/node")),
         "--- spawn 2026-09-09 12:13:59 UTC program=/opt/v" + k_replacement + "m/node ---"},
        {std::string(k_job_object_assign_failed_line),
         "--- job-object assign failed; relying on taskkill only ---"},
        {std::string(k_job_object_unavailable_line),
         "--- job object unavailable; relying on taskkill only ---"},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(line, expected);
    // The timestamp is a UTC date and time down to the second.
    EXPECT_TRUE(
        std::regex_match(log_timestamp_now(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")));
}

TEST(OutputLogWriter, AppendsLinesAndCountsTheSizeFromWhatWasThere) {
    TempDir dir;
    // Two folder levels are missing and must be created.
    fs::path log = dir / "logs" / "nested" / "server-output.log";
    {
        OutputLogWriter writer(log);
        ASSERT_TRUE(writer.has_file()); // missing folders were created
        EXPECT_EQ(writer.size(), 0u);
        writer.write_line("first");
        writer.write_line("");
        // "first\n" is 6 bytes and "\n" is 1, which makes 7.
        EXPECT_EQ(writer.size(), 7u);
    }
    OutputLogWriter again(log);
    // A new writer takes its starting size from the file's length.
    EXPECT_EQ(again.size(), 7u);
    // append_line adds "held\n", 5 bytes, to the size at once (7 + 5 = 12). The file is checked
    // after flush().
    again.append_line("held");
    EXPECT_EQ(again.size(), 12u);
    again.flush();
    EXPECT_EQ(read_file(log), "first\n\nheld\n");
}

// The parent path is a regular file, so there is no file to write. The line is dropped and the
// size stays 0.
TEST(OutputLogWriter, WithoutAPlaceForTheFileLinesAreDroppedQuietly) {
    TempDir dir;
    write_file(dir / "not-a-folder", "x");
    OutputLogWriter writer(dir / "not-a-folder" / "server-output.log");
    EXPECT_FALSE(writer.has_file());
    writer.write_line("lost");
    EXPECT_EQ(writer.size(), 0u);
}

TEST(OutputLogWriter, ALineAfterABrokenLastLineStartsALineOfItsOwn) {
    TempDir dir;
    fs::path log = dir / "server-output.log";
    const std::string marker = spawn_marker("2026-09-09 12:13:59 UTC", "/srv/node");
    // Content without a final newline gets one before the marker. Content ending in a newline, or
    // empty content, gets none. The size always matches the file's length.
    for (const auto& [existing, expected] : std::vector<std::pair<std::string, std::string>>{
             {"ddd", "ddd\n" + marker + "\n"},
             {"ddd\n", "ddd\n" + marker + "\n"},
             {"", marker + "\n"},
         }) {
        write_file(log, existing);
        OutputLogWriter writer(log);
        writer.write_line(marker);
        EXPECT_EQ(read_file(log), expected) << existing;
        EXPECT_EQ(writer.size(), expected.size()) << existing;
    }
}

TEST(OutputLogRotation, ArchivesOneTwoFiveAndSevenBecomeOneToThree) {
    TempDir dir;
    fs::path log = dir / "server-output.log";
    // The log starts exactly at the cap, so opening a writer rotates it.
    write_file(log, std::string(k_cap, 'L'));
    for (const char* n : {"1", "2", "5", "7"})
        write_file(dir / ("server-output.log." + std::string(n)), std::string("archive ") + n);
    // Names that only look like archives stay as they are. Windows drops a trailing dot, so
    // there "server-output.log." names the log itself and is left out.
    std::vector<std::string> others;
    // None of these may be taken for archives: a non-numeric suffix, an extra suffix, an index one
    // past the largest std::uint32_t (the type archive_indices returns), a trailing dot, and
    // another base name.
    for (const char* other :
         {"server-output.log.x", "server-output.log.1.bak", "server-output.log.4294967296",
          "server-output.log.", "other.log.3"}) {
        if (!fs::equivalent(dir / other, log))
            others.push_back(other);
    }
    for (const auto& other : others)
        write_file(dir / other, "other");

    // Opening rotates the log. It becomes .1, the old .1 and .2 move to .2 and .3, and .5 and .7
    // are removed.
    OutputLogWriter writer(log);
    ASSERT_TRUE(writer.has_file());
    EXPECT_EQ(writer.size(), 0u);
    EXPECT_EQ(read_file(log), "");
    EXPECT_EQ(read_file(dir / "server-output.log.1"), std::string(k_cap, 'L'));
    EXPECT_EQ(read_file(dir / "server-output.log.2"), "archive 1");
    EXPECT_EQ(read_file(dir / "server-output.log.3"), "archive 2");
    EXPECT_FALSE(fs::exists(dir / "server-output.log.5"));
    EXPECT_FALSE(fs::exists(dir / "server-output.log.7"));
    for (const auto& other : others)
        EXPECT_EQ(read_file(dir / other), "other") << other;

    // Each entry is a name and a byte size, and "archive 1" is 9 bytes.
    EXPECT_EQ(list_archives(log), (std::vector<ArchiveEntry>{{"server-output.log.1", k_cap},
                                                             {"server-output.log.2", 9},
                                                             {"server-output.log.3", 9}}));
}

TEST(OutputLogRotation, AFullSetKeepsFiveArchivesWithTheNewestAsOne) {
    TempDir dir;
    fs::path log = dir / "server-output.log";
    for (int n = 1; n <= 5; ++n)
        write_file(dir / ("server-output.log." + std::to_string(n)),
                   "archive " + std::to_string(n));
    write_file(log, "current");
    // With five archives present, .5 is dropped, .1 to .4 shift up one, and the log becomes .1. No
    // log file remains until the next writer opens one.
    rotate_output_log(log);
    EXPECT_FALSE(fs::exists(log));
    EXPECT_EQ(archive_indices(log), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(read_file(dir / "server-output.log.1"), "current");
    EXPECT_EQ(read_file(dir / "server-output.log.5"), "archive 4");
}

TEST(OutputLogRotation, TheCapIsReachedAtFiveMebibytes) {
    const struct {
        std::uint64_t existing;
        bool rotated;
    } cases[] = {{k_cap - 1, false}, {k_cap, true}, {k_cap + 100, true}};
    for (const auto& c : cases) {
        TempDir dir;
        fs::path log = dir / "server-output.log";
        // The file holds existing bytes ending in a newline. k_cap - 1 is kept as it is, while
        // k_cap or more rotates and the size restarts at 0.
        write_file(log, std::string(c.existing - 1, 'a') + "\n");
        OutputLogWriter writer(log);
        EXPECT_EQ(fs::exists(dir / "server-output.log.1"), c.rotated) << c.existing;
        EXPECT_EQ(writer.size(), c.rotated ? 0 : c.existing);
    }
}

TEST(OutputLogRotation, ARunOfLinesIsCutAtTheLineThatPassesTheCap) {
    TempDir dir;
    fs::path log = dir / "server-output.log";
    // The log starts at k_cap - 150 bytes.
    write_file(log, std::string(k_cap - 151, 'a') + "\n");
    OutputLogWriter writer(log);
    std::string line(99, 'x');
    // These are three 100-byte lines. The first brings the size to k_cap - 50, and the second to
    // k_cap + 50, past the cap. Both go to the archive, making k_cap - 150 + 200, and the third
    // starts the new log at 100.
    writer.append_lines(line + "\n" + line + "\n" + line + "\n");
    writer.flush();
    EXPECT_EQ(read_file(dir / "server-output.log.1").size(), k_cap - 150 + 200);
    EXPECT_EQ(read_file(log), line + "\n");
    EXPECT_EQ(writer.size(), 100u);
}

TEST(OutputLogRotation, ALineThatPassesTheCapEndsInTheArchiveAndWritingGoesOn) {
    TempDir dir;
    fs::path log = dir / "server-output.log";
    write_file(log, std::string(k_cap - 11, 'a') + "\n");
    OutputLogWriter writer(log);
    writer.write_line("0123456789"); // 11 bytes: now at the cap
    EXPECT_EQ(writer.size(), 0u);
    writer.write_line("next");
    EXPECT_EQ(read_file(log), "next\n");
    std::string archived = read_file(dir / "server-output.log.1");
    // The archive holds the k_cap - 10 earlier bytes plus the whole 11-byte line that reached the
    // cap.
    EXPECT_EQ(archived.size(), k_cap + 1);
    EXPECT_TRUE(archived.ends_with("a\n0123456789\n"));
}

// Feeds bytes through a real pipe into the reader and returns what the log received.
struct ReaderRun {
    // Three results are returned: the log file after the reader returned, the text given to the
    // echo callback, and the milestones recorded.
    std::string log;
    std::string echo;
    std::vector<BootMilestone> milestones;
};

// write_size caps each write to the pipe, so tests choose where the input is cut.
ReaderRun run_reader(const std::string& bytes, bool with_milestones = true,
                     std::size_t write_size = 100000) {
    TempDir dir;
    auto log = std::make_shared<SharedOutputLog>(dir / "server-output.log");
    auto list = std::make_shared<MilestoneList>();
    std::string echoed;
    auto pipe = test::make_pipe();
    // The bytes are fed from another thread because one thread writing more than a pipe holds
    // would block before the reader starts. Closing the write end gives the reader end of file.
    std::thread writer([end = std::move(pipe.write), &bytes, write_size]() mutable {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            std::ptrdiff_t n = end.write(rest.substr(0, std::min(rest.size(), write_size)));
            // Writing stops on an error or a zero-byte write.
            if (n <= 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        end.close();
    });
    // The options are the echo callback, the shared log, and either the milestone list or nullptr.
    PipeReaderOptions options{[&](std::string_view text) { echoed += text; }, log,
                              with_milestones ? list : nullptr};
    // The reader runs on the test thread until end of file.
    run_pipe_reader(std::move(pipe.read), options);
    writer.join();
    return {read_file(dir / "server-output.log"), echoed, list->snapshot()};
}

TEST(OutputLogReader, LinesAreStrippedDecodedAndWrittenOnePerLine) {
    // One CR before LF is removed and lone CRs stay. A last line without a newline gets one, and a
    // CR at end of file is dropped. "\xFF\xFE" gives two U+FFFD and the cut "\xE2\x82" gives one.
    const struct {
        const char* name;
        std::string bytes;
        std::string logged;
    } cases[] = {
        {"newlines", "a\nb\n", "a\nb\n"},
        {"CR LF", "a\r\nb\r\n", "a\nb\n"},
        {"lone CR inside stays", "a\rb\n", "a\rb\n"},
        {"only one CR removed", "a\r\r\n", "a\r\n"},
        {"empty lines", "\n\n", "\n\n"},
        {"last line without newline", "a\nlast", "a\nlast\n"},
        {"CR at the very end", "x\r", "x\n"},
        {"invalid UTF-8", "\xFF\xFE ok \xE2\x82\n",
         k_replacement + k_replacement + " ok " + k_replacement + "\n"},
        {"valid UTF-8 kept", "caf\xC3\xA9\n", "caf\xC3\xA9\n"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) {
        auto run = run_reader(c.bytes);
        EXPECT_EQ(run.log, c.logged) << c.name;
        EXPECT_EQ(run.echo, c.logged) << c.name;
    }
}

TEST(OutputLogReader, AThreeMebibyteLineBecomesThreeLinesOfOneMebibyte) {
    // A 3 MiB run without a newline comes out as three 1 MiB lines, each ended by a newline.
    auto run = run_reader(std::string(3 * 1024 * 1024, 'y'));
    std::string piece(1024 * 1024, 'y');
    EXPECT_EQ(run.log, piece + "\n" + piece + "\n" + piece + "\n");
}

TEST(OutputLogReader, OnlyAReaderWithAListRecordsMilestones) {
    std::string bytes =
        "booting\n"
        "{\"velm\":\"boot\",\"step\":\"db-open\",\"state\":\"ok\"}\r\n"
        "{\"velm\":\"boot\",\"step\":\"listen\",\"state\":\"fail\",\"error\":\"busy\"}";
    auto with = run_reader(bytes, true);
    // Milestones come from the boot JSON lines, including a CRLF line and a last line without a
    // newline. The log is the same whether or not a list is given.
    EXPECT_EQ(with.milestones,
              (std::vector<BootMilestone>{{"db-open", "ok", std::nullopt, std::nullopt},
                                          {"listen", "fail", "busy", std::nullopt}}));
    auto without = run_reader(bytes, false);
    EXPECT_TRUE(without.milestones.empty());
    EXPECT_EQ(without.log, with.log);
}

// What the reader must make of any input, line by line, without batching.
std::string reference_log(const std::string& bytes) {
    // The log is built one line at a time with LineSplitter, the plain path that the batched
    // reader must match.
    std::string log;
    LineSplitter splitter;
    // Each piece is stripped of its line end, decoded leniently, and given a newline.
    auto add = [&](std::string_view piece) {
        log += utf8_lenient(strip_line_end(piece));
        log += '\n';
    };
    splitter.feed(bytes, add);
    // finish hands over the unterminated last line.
    splitter.finish(add);
    return log;
}

TEST(OutputLogReader, MixedOutputInOddPiecesComesOutLineByLine) {
    // Long clean stretches (written out in runs) around a stretch that needs line-by-line work,
    // with milestones in both, cut into pieces that end inside lines.
    std::string bytes;
    std::vector<BootMilestone> expected;
    // There are 24,000 lines. Only i in [10000, 12000) adds CRLF lines (every 97th) and bad-byte
    // lines (every 131st). Milestones, indented by two spaces, come every 67th line in [9000,
    // 13000), so some fall in clean stretches. Every 211th line holds milestone text after other
    // words, and it is left out of expected.
    for (int i = 0; i < 24000; ++i) {
        bytes += "plain line " + std::to_string(i) + "\n";
        bool dirty = i >= 10000 && i < 12000;
        if (dirty && i % 97 == 0)
            bytes += "windows line\r\n";
        if (dirty && i % 131 == 0)
            bytes += "bad \xC3 byte\n";
        if (i >= 9000 && i < 13000 && i % 67 == 0) {
            std::string step = "step-" + std::to_string(i);
            bytes += "  {\"velm\":\"boot\",\"step\":\"" + step + "\",\"state\":\"ok\"}\n";
            expected.push_back({step, "ok", std::nullopt, std::nullopt});
        }
        if (i % 211 == 0)
            bytes += "not {\"velm\":\"boot\",\"step\":\"x\",\"state\":\"ok\"}\n";
    }
    bytes += "unterminated";
    // The expected list must fit within the milestone list's limit to be compared whole.
    ASSERT_LE(expected.size(), k_milestone_list_limit);
    // These three write sizes cut the input at different places inside lines.
    for (std::size_t write_size : {777, 4096, 65536 + 13}) {
        auto run = run_reader(bytes, true, write_size);
        EXPECT_EQ(run.log, reference_log(bytes)) << write_size;
        EXPECT_EQ(run.echo, run.log) << write_size;
        EXPECT_EQ(run.milestones, expected) << write_size;
    }
}

TEST(OutputLogReader, LinesReachTheLogWhileTheServerKeepsItsPipeOpen) {
    TempDir dir;
    auto log = std::make_shared<SharedOutputLog>(dir / "server-output.log");
    auto pipe = test::make_pipe();
    // The reader gets its own thread because it returns only at end of file.
    std::thread reader([&, end = std::move(pipe.read)]() mutable {
        run_pipe_reader(std::move(end), {{}, log, nullptr});
    });
    const std::string line = "listening\n";
    ASSERT_EQ(pipe.write.write(line), static_cast<std::ptrdiff_t>(line.size()));
    // The line must reach the file while the write end is still open.
    bool seen = test::wait_until([&] { return read_file(dir / "server-output.log") == line; });
    pipe.write.close();
    reader.join();
    EXPECT_TRUE(seen) << "a pause in the output must not leave lines unwritten";
}

TEST(OutputLogTail, ReturnsWholeLinesFromTheEnd) {
    const std::string cut_char = "\xE2\x82\xAC"; // €, three bytes
    // "one byte more" is 2049 bytes, so the window starts just after "X" and the partial line of
    // a's is dropped. "ab€cd\nrest\n" is 13 bytes, and a window of 10 starts inside the €. The
    // last 3 bytes of "ab€cd" are €'s final byte plus "cd".
    const struct {
        const char* name;
        std::string content;
        std::uint64_t max;
        std::string expected;
    } cases[] = {
        {"exactly the window", std::string(2047, 'a') + "\n", 2048, std::string(2047, 'a') + "\n"},
        {"one byte more", "X" + std::string(1000, 'a') + "\n" + std::string(1046, 'b') + "\n", 2048,
         std::string(1046, 'b') + "\n"},
        {"only newline is the last byte", std::string(3000, 'a') + "\n", 2048, ""},
        {"no newline in the window", std::string(3000, 'a'), 2048, std::string(2048, 'a')},
        {"cut character dropped with its partial line", "ab" + cut_char + "cd\nrest\n", 10,
         "rest\n"},
        {"cut character without a newline after it", "ab" + cut_char + "cd", 3,
         k_replacement + "cd"},
        {"empty file", "", 2048, ""},
        {"short file", "one\ntwo\n", 2048, "one\ntwo\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir / "log", c.content);
        EXPECT_EQ(read_tail(dir / "log", c.max), c.expected) << c.name;
    }
    TempDir dir;
    // A missing file and a folder both give an empty string.
    EXPECT_EQ(read_tail(dir / "missing", 2048), "");
    EXPECT_EQ(read_tail(dir.path(), 2048), ""); // a folder
}

} // namespace
} // namespace velm
