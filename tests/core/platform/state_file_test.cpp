// Whatever stands where the shell keeps a state file, a start neither hangs on it nor follows it.
#include "core/platform/file.h"
#include "core/platform/file_write.h"
#include "core/platform/private_dir.h"

#include "tests/core/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velm {
namespace {

namespace fs = std::filesystem;

// The kinds of entry other than a regular file that can stand at a state path, each built by
// make_odd.
enum class Odd { Pipe, Folder, LinkToFile, DanglingLink, Socket };

struct OddCase {
    const char* name;
    Odd odd;
    // The start of the line set_aside_odd_entry must give for this kind, matched together with ",
    // not a file; moved aside to".
    const char* kind;
};

// Builds the entry of kind `odd` at `path`. The two link kinds point at `victim` or at a missing
// "nowhere" beside it, so a test can later see whether anything followed the link.
void make_odd(const fs::path& path, const fs::path& victim, Odd odd) {
    switch (odd) {
    case Odd::Pipe:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
    case Odd::Folder:
        fs::create_directory(path);
        std::ofstream(path / "inside") << "kept";
        break;
    case Odd::LinkToFile:
        fs::create_symlink(victim, path);
        break;
    case Odd::DanglingLink:
        fs::create_symlink(victim.parent_path() / "nowhere", path);
        break;
    case Odd::Socket: {
        // Binding a Unix socket creates its entry in the file system; closing the descriptor
        // afterwards leaves the entry with nothing listening.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string text = path.string();
        // The braces zero sun_path, so a path shorter than it keeps a terminating zero after the
        // copy.
        ASSERT_LT(text.size(), sizeof(address.sun_path));
        text.copy(address.sun_path, text.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
        break;
    }
    }
}

TEST(StateFile, AnOddEntryIsMovedAsideWithALineAndNeverFollowed) {
    const OddCase cases[] = {
        {"pipe", Odd::Pipe, "a pipe"},
        {"folder", Odd::Folder, "a folder"},
        {"link to another file", Odd::LinkToFile, "a link"},
        {"dangling link", Odd::DanglingLink, "a link"},
        {"socket", Odd::Socket, "a socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fs::path victim = dir.path() / "bashrc";
        std::ofstream(victim) << "the person's own";
        fs::path path = dir.path() / "record";
        make_odd(path, victim, c.odd);

        // Reading never blocks or follows.
        EXPECT_FALSE(File::open_state(path));

        // The result carries an error on failure and otherwise an optional line, present only when
        // something was moved.
        auto moved = set_aside_odd_entry(path);
        ASSERT_TRUE(moved) << moved.error();
        ASSERT_TRUE(moved.value().has_value());
        EXPECT_NE(moved.value()->find(std::string(c.kind) + ", not a file; moved aside to"),
                  std::string::npos)
            << *moved.value();
        // symlink_status looks at the entry itself, so a link of either kind still counts as
        // present. The first name given to a moved entry ends in .odd-1.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / "record.odd-1")));

        // The place is free for the real file, and what the link named is untouched.
        ASSERT_TRUE(replace_file_contents(path, "start 1\n"));
        auto file = File::open_state(path);
        ASSERT_TRUE(file);
        EXPECT_EQ(file.value().read_to_end(64).value(), "start 1\n");
        // The victim must still hold its own text, so neither the move nor the write went through
        // a link.
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the person's own");
    }
}

// A missing path or a regular file gives no line and stays as it was; a second pipe finds .odd-1
// taken and goes to .odd-2.
TEST(StateFile, AFileOrNothingStaysAndASecondOddEntryTakesTheNextName) {
    test::TempDir dir;
    fs::path path = dir.path() / "server-id";
    auto nothing = set_aside_odd_entry(path);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing.value());

    std::ofstream(path) << "kept\n";
    auto file = set_aside_odd_entry(path);
    ASSERT_TRUE(file);
    EXPECT_FALSE(file.value());
    EXPECT_TRUE(fs::is_regular_file(path));

    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    ASSERT_TRUE(set_aside_odd_entry(path).value());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto second = set_aside_odd_entry(path);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second.value());
    EXPECT_TRUE(fs::is_fifo(dir.path() / "server-id.odd-1"));
    EXPECT_TRUE(fs::is_fifo(dir.path() / "server-id.odd-2"));
}

// Opening a FIFO for writing waits until a reader opens it, so a replace that opened the path
// plainly would hang here instead of failing.
TEST(StateFile, ReplacingAFileWhereAPipeWithoutReaderStandsFailsAtOnce) {
    test::TempDir dir;
    fs::path path = dir.path() / "service-starts";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Before, the probe's open waited for a reader forever.
    auto replaced = replace_file_contents(path, "start 1\n");
    EXPECT_FALSE(replaced);
}

// The store of a shop's sign-ins: made the user's alone, whatever modes it had, and nothing but a
// regular file is ever opened for it.
TEST(PrivateFile, MadeOrNarrowedToItsOwnerAndNothingElseOpened) {
    test::TempDir dir;
    // Masking with perms::all keeps only the nine read, write and run bits, so the comparisons
    // ignore the type and special bits.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    fs::path folder = dir.path() / "velm-client";
    ASSERT_TRUE(ensure_private_dir_at(folder));
    EXPECT_EQ(mode(folder), fs::perms::owner_all);
    fs::permissions(folder, fs::perms::all);
    ASSERT_TRUE(ensure_private_dir_at(folder));
    EXPECT_EQ(mode(folder), fs::perms::owner_all);
    // A folder a person put elsewhere through a link stays where they put it.
    fs::path elsewhere = dir.path() / "other-disk";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::all);
    fs::path linked = dir.path() / "velm-tv";
    // The link is kept, and the folder it names is the one narrowed.
    fs::create_directory_symlink(elsewhere, linked);
    ASSERT_TRUE(ensure_private_dir_at(linked));
    EXPECT_TRUE(fs::is_symlink(linked));
    EXPECT_EQ(mode(elsewhere), fs::perms::owner_all);

    fs::path file = folder / "cookies.sqlite";
    ASSERT_TRUE(ensure_private_file(file));
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(file) << "kept";
    // An existing file is narrowed back from 0777 while its four bytes, "kept", stay.
    fs::permissions(file, fs::perms::all);
    ASSERT_TRUE(ensure_private_file(file));
    EXPECT_EQ(mode(file), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::file_size(file), 4u);

    const Odd odds[] = {Odd::Pipe, Odd::Folder, Odd::LinkToFile, Odd::DanglingLink};
    fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "kept";
    // The victim is left at 0777, so any mode change made through one of the links would show at
    // the end.
    fs::permissions(victim, fs::perms::all);
    for (Odd odd : odds) {
        // Each kind gets its own name from its enumerator, e.g. odd-0 for Pipe.
        fs::path path = dir.path() / ("odd-" + std::to_string(static_cast<int>(odd)));
        make_odd(path, victim, odd);
        EXPECT_FALSE(ensure_private_file(path)) << static_cast<int>(odd);
    }
    EXPECT_EQ(mode(victim), fs::perms::all);
    // The dangling link's target must not have been created by following it.
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

} // namespace
} // namespace velm
