// The output log on a file system that runs full: a private tmpfs in a mount namespace, which
// only Linux offers a test.
#include "core/server/output_log.h"
#include "tests/core/test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A mount namespace of the calling (forked, single-threaded) process, as root or through a user
// namespace of its own.
bool private_mounts() {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

enum FullDiskOutcome {
    k_full_disk_ok = 0,
    k_full_disk_no_namespace = 77,
    k_full_disk_never_filled = 10,
    k_full_disk_line_whole = 11,
    k_full_disk_marker_glued = 12,
    k_full_disk_no_log_after = 13,
};

// In a child with a 16 KiB tmpfs: a filler and the log fill it, the last line breaks off, a start
// meanwhile finds no room, then the filler goes and the next start logs again.
int full_disk_child(const fs::path& dir) {
    if (!private_mounts() || ::mount("velm-test", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
        return k_full_disk_no_namespace;
    auto log = dir / "logs" / "server-output.log";
    write_file(dir / "filler", std::string(8192, 'f'));
    const std::string marker = spawn_marker("2026-09-09 12:13:59 UTC", "/srv/node");
    {
        OutputLogWriter writer(log);
        writer.write_line(marker);
        for (int i = 0; i < 20 && writer.has_file(); ++i)
            writer.write_line(std::string(3000, 'd'));
        if (writer.has_file())
            return k_full_disk_never_filled;
    }
    if (read_file(log).ends_with('\n'))
        return k_full_disk_line_whole;
    OutputLogWriter(log).write_line(marker); // no room: dropped, the shell goes on
    fs::remove(dir / "filler");
    OutputLogWriter(log).write_line(marker);
    std::string text = read_file(log);
    std::istringstream lines(text);
    std::size_t markers = 0;
    for (std::string line; std::getline(lines, line);) {
        auto at = line.find("--- spawn");
        if (at != std::string::npos && at != 0)
            return k_full_disk_marker_glued;
        markers += at == 0;
    }
    if (markers != 2 || !text.ends_with("\n" + marker + "\n"))
        return k_full_disk_no_log_after;
    return k_full_disk_ok;
}

TEST(OutputLogWriter, AfterADiskFullEveryMarkerStartsALineAndLoggingResumesWithSpace) {
    TempDir dir;
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(full_disk_child(dir.path()));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == k_full_disk_no_namespace)
        GTEST_SKIP() << "no mount namespace to be had here";
    EXPECT_EQ(WEXITSTATUS(status), k_full_disk_ok);
}

} // namespace
} // namespace velm
