// The installer's steps on real folders: swap once the new shell has said its window works, the
// old folder kept (or put back) and started again on every failure, downgrades and incomplete
// packages refused, and nothing left beside the folder.
#include "core/platform/durable_files.h"
#include "core/update/install.h"
#include "core/update/install_journal.h"
#include "tests/core/update_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velm {
namespace {

using test::read_file;
using test::shell_quote;
using test::write_file;

// Every file of a folder with its content and mode, to compare byte for byte.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        auto mode = std::to_string(static_cast<int>(entry.status().permissions()));
        files[entry.path().lexically_relative(dir).string()] =
            entry.is_regular_file() ? mode + ":" + read_file(entry.path()) : mode + ":dir";
    }
    return files;
}

// A child that ends on its own after the delay; reaped by the destructor.
class ShortLivedChild {
public:
    explicit ShortLivedChild(int milliseconds) {
        m_pid = fork();
        if (m_pid == 0) {
            usleep(static_cast<useconds_t>(milliseconds) * 1000);
            _exit(0);
        }
    }
    ~ShortLivedChild() {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(m_pid); }

private:
    pid_t m_pid;
};

// What a tree's shell does when started: each logs its tree's name, its arguments and the failed
// version it was given (or "-" when none), then behaves as told.
constexpr const char* k_says_ready = "printf 'ready\\n' >&\"$VELM_UPDATE_READY_FD\"\n";

class UpdateInstall : public ::testing::Test {
public: // the table's lambdas build packages through the fixture
    void SetUp() override {
        make_tree(m_app_dir, "2.0.0", "old");
        m_before = snapshot(m_app_dir);
    }

    struct Tree {
        std::string version;
        std::string name;
        bool with_executable = true;
        std::string behaviour = k_says_ready; // after the log line
        std::vector<std::string> without;     // helpers left out
        std::uintmax_t big_bytes = 0;         // a file of zeros this large, so unpacking takes time
    };

    void make_tree(const std::filesystem::path& dir, const Tree& tree) {
        write_file(dir / "velm-manifest.json", R"({"version":")" + tree.version + R"("})");
        write_file(dir / "icons/velm.svg", "<svg/>" + tree.name);
        auto executable = [&](const std::string& name, const std::string& body) {
            if (std::find(tree.without.begin(), tree.without.end(), name) != tree.without.end())
                return;
            write_file(dir / name, "#!/bin/sh\n" + body);
            std::filesystem::permissions(dir / name, std::filesystem::perms(0755));
        };
        if (tree.with_executable)
            executable("velm-tv", "echo \"" + tree.name +
                                      " $* failed=${VELM_UPDATE_FAILED--}\" >> "
                                      "\"$(dirname \"$0\")/../../started\"\n" +
                                      tree.behaviour);
        if (tree.big_bytes) {
            write_file(dir / "media" / "big", "");
            std::filesystem::resize_file(dir / "media" / "big", tree.big_bytes);
        }
        executable("velm-process-guard", "exit 0\n");
        executable("velm-update-installer", "exit 0\n");
    }
    void make_tree(const std::filesystem::path& dir, const std::string& version,
                   const std::string& name, bool with_executable = true) {
        make_tree(dir, Tree{.version = version,
                            .name = name,
                            .with_executable = with_executable,
                            .without = {}});
    }

    std::filesystem::path package(const Tree& tree) {
        std::filesystem::path dir = m_dir / ("new-" + std::to_string(m_packages++));
        make_tree(dir, tree);
        std::filesystem::create_directories(m_dir / "private");
        std::filesystem::path out = m_dir / "private" / "package";
        test::run_or_throw("tar -czf " + shell_quote(out) + " -C " + shell_quote(dir) + " .");
        return out;
    }
    std::filesystem::path package(const std::string& version, bool with_executable = true) {
        return package(Tree{
            .version = version, .name = "new", .with_executable = with_executable, .without = {}});
    }

    InstallRequest request(std::uint32_t pid, const std::filesystem::path& package) {
        return InstallRequest{.wait_pid = pid,
                              .package = package,
                              .app_dir = m_app_dir,
                              .executable = "velm-tv",
                              .args = {"--automation", "two words"},
                              .wait_timeout = std::chrono::seconds(10),
                              .start_timeout = std::chrono::seconds(10)};
    }

    // The lines of the shells started so far, once there are `count`.
    std::string started(std::size_t count = 1) {
        test::wait_until(
            [&] {
                std::string text = read_file(m_dir / "started");
                return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >=
                       count;
            },
            std::chrono::seconds(10));
        return read_file(m_dir / "started");
    }

    std::vector<std::string> siblings() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_app_dir.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    // The launcher as an install lays it down beside the folder, with the link the entries start.
    std::filesystem::path install_launcher() {
        std::filesystem::path dir = m_app_dir.parent_path() / "velm-launcher";
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(VELM_LAUNCHER, dir / "velm-launch",
                                   std::filesystem::copy_options::overwrite_existing);
        std::error_code error;
        std::filesystem::create_symlink("velm-launch", dir / "velm-tv", error);
        return dir / "velm-tv";
    }

    struct Launched {
        bool ended = false; // within the time given; else it and its children were killed
        std::string errors; // its standard error
    };
    // A start as the links make it, with the installer's arguments; nothing of the test's own
    // environment tells it about an install.
    Launched launch(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::filesystem::path launcher = install_launcher();
        std::filesystem::path errors = m_dir / "launch-errors";
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            FILE* out = std::freopen(errors.c_str(), "w", stderr);
            (void)out;
            unsetenv("VELM_UPDATE_READY_FD");
            unsetenv("VELM_UPDATE_FAILED");
            execl(launcher.c_str(), launcher.c_str(), "--automation", "two words",
                  static_cast<char*>(nullptr));
            _exit(126);
        }
        Launched launched;
        launched.ended =
            test::wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
        if (!launched.ended) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        launched.errors = read_file(errors);
        return launched;
    }

    std::vector<std::string> sorted_siblings() {
        std::vector<std::string> names = siblings();
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir m_dir;
    std::filesystem::path m_app_dir = m_dir / "lib" / "velm";
    std::map<std::string, std::string> m_before;
    int m_packages = 0;
};

TEST_F(UpdateInstall, ANewerPackageReplacesTheFolderOnceTheNewShellSaysItWorks) {
    ShortLivedChild shell(200);
    auto pkg = package("2.1.0");
    auto done = install_update(request(shell.pid(), pkg));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read_file(m_app_dir / "velm-manifest.json"), R"({"version":"2.1.0"})");
    EXPECT_EQ(read_file(m_app_dir / "icons/velm.svg"), "<svg/>new");
    EXPECT_EQ(started(), "new --automation two words failed=-\n");
    // The old folder is gone, and so are the package and its private folder.
    EXPECT_EQ(siblings(), std::vector<std::string>{"velm"});
    EXPECT_FALSE(std::filesystem::exists(pkg.parent_path()));
}

TEST_F(UpdateInstall, EveryRefusedPackageLeavesTheFolderAsItWasAndStartsItAgain) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(UpdateInstall&)> make;
        const char* failed; // the version the old shell is told of
    };
    const Case cases[] = {
        {"older", [](UpdateInstall& t) { return t.package("1.9.9"); }, "1.9.9"},
        {"same version", [](UpdateInstall& t) { return t.package("2.0.0"); }, "2.0.0"},
        {"pre-release of the same", [](UpdateInstall& t) { return t.package("2.0.0-rc.1"); },
         "2.0.0-rc.1"},
        {"no executable", [](UpdateInstall& t) { return t.package("2.1.0", false); }, "2.1.0"},
        // Without its installer the new folder could never be updated again.
        {"no installer",
         [](UpdateInstall& t) {
             return t.package(
                 {.version = "2.1.0", .name = "new", .without = {"velm-update-installer"}});
         },
         "2.1.0"},
        {"no process guard",
         [](UpdateInstall& t) {
             return t.package(
                 {.version = "2.1.0", .name = "new", .without = {"velm-process-guard"}});
         },
         "2.1.0"},
        {"not an archive",
         [](UpdateInstall& t) {
             write_file(t.m_dir / "private" / "package", std::string(4096, 'x'));
             return t.m_dir / "private" / "package";
         },
         ""},
        {"missing", [](UpdateInstall& t) { return t.m_dir / "private" / "nothing"; }, ""},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir / "started");
        ShortLivedChild shell(50);
        auto pkg = c.make(*this);
        EXPECT_FALSE(install_update(request(shell.pid(), pkg)).ok()) << c.name;
        EXPECT_EQ(snapshot(m_app_dir), m_before) << c.name;
        EXPECT_EQ(started(), "old --automation two words failed=" + std::string(c.failed) + "\n")
            << c.name;
        EXPECT_EQ(siblings(), std::vector<std::string>{"velm"}) << c.name;
        EXPECT_FALSE(std::filesystem::exists(pkg)) << c.name;
    }
}

bool process_gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(UpdateInstall, ANewVersionThatDoesNotShowItWorksIsEndedAndTheOldFolderPutBack) {
    struct Case {
        const char* name;
        std::string behaviour;
        std::string error; // part of the installer's reason
    };
    // Each writes its pid and that of a child it started, so both can be looked for after.
    const std::string with_child = "sleep 30 & echo $$ $! > \"$(dirname \"$0\")/../../pids\"\n";
    const Case cases[] = {
        // What a binary whose library is missing does.
        {"exits 127", with_child + "exit 127\n", "ended before its page showed (exit status 127)"},
        {"crashes soon after start", with_child + "sleep 0.3\nkill -SEGV $$\n",
         "ended before its page showed (signal 11)"},
        {"hangs without a window", with_child + "exec sleep 30\n", "showed no page within"},
        // Ready comes before the probation ends: ending abnormally within it still undoes it.
        {"crashes after saying ready, within probation",
         with_child + k_says_ready + "sleep 0.5\nkill -SEGV $$\n",
         "ended within its probation (signal 11)"},
        {"fails after saying ready, within probation", with_child + k_says_ready + "exit 1\n",
         "ended within its probation (exit status 1)"},
        {"says something else", with_child + "printf 'ok\\n' >&\"$VELM_UPDATE_READY_FD\"\nwait\n",
         "showed no page within"},
        {"closes the channel and goes on", with_child + "exec 3>&-\nwait\n",
         "showed no page within"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir / "started");
        std::filesystem::remove(m_dir / "pids");
        ShortLivedChild shell(50);
        auto pkg =
            package({.version = "2.1.0", .name = "new", .behaviour = c.behaviour, .without = {}});
        InstallRequest r = request(shell.pid(), pkg);
        r.start_timeout = std::chrono::milliseconds(1500);
        r.probation = std::chrono::seconds(20);
        auto done = install_update(r);
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_NE(done.error().find(c.error), std::string::npos) << c.name << ": " << done.error();
        EXPECT_EQ(snapshot(m_app_dir), m_before) << c.name;
        EXPECT_EQ(started(2),
                  "new --automation two words failed=-\nold --automation two words failed=2.1.0\n")
            << c.name;
        EXPECT_EQ(siblings(), std::vector<std::string>{"velm"}) << c.name;
        EXPECT_FALSE(std::filesystem::exists(pkg)) << c.name;
        // Nothing of the new version runs on: the shell, nor what it started in its session.
        pid_t new_shell = 0;
        pid_t its_child = 0;
        std::istringstream(read_file(m_dir / "pids")) >> new_shell >> its_child;
        ASSERT_GT(its_child, 0) << c.name;
        EXPECT_TRUE(process_gone(new_shell)) << c.name;
        EXPECT_TRUE(
            test::wait_until([&] { return process_gone(its_child); }, std::chrono::seconds(5)))
            << c.name;
    }
}

TEST_F(UpdateInstall, ANewVersionThatStaysUpThroughItsProbationOrEndsNormallyKeepsItsPlace) {
    struct Case {
        const char* name;
        std::string behaviour;
    };
    const Case cases[] = {
        {"stays up", k_says_ready + std::string("exec sleep 30\n")},
        // Closed by the person, or ended to hand over to the next update.
        {"ends normally within probation", k_says_ready + std::string("sleep 0.3\nexit 0\n")},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(m_app_dir);
        make_tree(m_app_dir, "2.0.0", "old");
        std::filesystem::remove(m_dir / "started");
        ShortLivedChild shell(50);
        auto pkg =
            package({.version = "2.1.0", .name = "new", .behaviour = c.behaviour, .without = {}});
        InstallRequest r = request(shell.pid(), pkg);
        r.probation = std::chrono::milliseconds(1500);
        auto began = std::chrono::steady_clock::now();
        auto done = install_update(r);
        ASSERT_TRUE(done.ok()) << c.name << ": " << done.error();
        EXPECT_EQ(read_file(m_app_dir / "velm-manifest.json"), R"({"version":"2.1.0"})") << c.name;
        EXPECT_EQ(siblings(), std::vector<std::string>{"velm"}) << c.name;
        EXPECT_EQ(started(), "new --automation two words failed=-\n") << c.name;
        if (std::string(c.name) == "stays up") {
            EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
        }
    }
}

// A power cut at any stage of the real installer: it and the new shell are killed, and the next
// start finds the old version, the one proven, in place and nothing beside it.
TEST_F(UpdateInstall, AnInstallerKilledAtAnyStageIsFinishedByTheNextStart) {
    auto journal_stage = [this]() -> std::optional<InstallStage> {
        auto text = read_small_file(journal_path(m_app_dir), k_max_journal_bytes);
        if (!text || !text.value())
            return std::nullopt;
        auto journal = parse_journal(*text.value());
        return journal ? std::optional(journal.value().stage) : std::nullopt;
    };
    const std::string writes_pid = "echo $$ > \"$(dirname \"$0\")/../../pids\"\n";
    struct Case {
        const char* name;
        Tree tree;
        std::function<bool()> at; // the moment of the power cut
        InstallStage stage;       // what the journal says then
        bool swapped;
    };
    auto staging_filled = [this] {
        for (const auto& entry : std::filesystem::directory_iterator(m_app_dir.parent_path())) {
            std::error_code error;
            if (entry.path().filename().string().starts_with(k_staging_prefix) &&
                std::filesystem::file_size(entry.path() / "media" / "big", error) > 0)
                return true;
        }
        return false;
    };
    const Case cases[] = {
        {"during unpack",
         {.version = "2.1.0",
          .name = "new",
          .behaviour = writes_pid + k_says_ready,
          .without = {},
          .big_bytes = std::uintmax_t{384} << 20},
         [&] { return journal_stage() == InstallStage::Unpacking && staging_filled(); },
         InstallStage::Unpacking,
         false},
        {"after the swap",
         {.version = "2.1.0",
          .name = "new",
          .behaviour = writes_pid + "exec sleep 30\n",
          .without = {}},
         [&] {
             return read_file(m_app_dir / "velm-manifest.json").find("2.1.0") != std::string::npos;
         },
         InstallStage::Swapped,
         true},
        {"while waiting for the new version",
         {.version = "2.1.0",
          .name = "new",
          .behaviour = writes_pid + "exec sleep 30\n",
          .without = {}},
         [&] { return std::filesystem::exists(m_dir / "pids"); },
         InstallStage::Swapped,
         true},
        {"during probation",
         {.version = "2.1.0",
          .name = "new",
          .behaviour = writes_pid + k_says_ready + "exec sleep 30\n",
          .without = {}},
         [&] { return journal_stage() == InstallStage::Probation; },
         InstallStage::Probation,
         true},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir / "started");
        std::filesystem::remove(m_dir / "pids");
        ShortLivedChild shell(50);
        auto pkg = package(c.tree);
        InstallRequest r = request(shell.pid(), pkg);
        r.start_timeout = std::chrono::seconds(30);
        r.probation = std::chrono::seconds(30);
        std::vector<std::string> args = installer_arguments(r);
        pid_t installer = fork();
        if (installer == 0) {
            std::vector<char*> argv = {const_cast<char*>(VELM_UPDATE_INSTALLER)};
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(VELM_UPDATE_INSTALLER, argv.data());
            _exit(127);
        }
        bool reached = test::wait_until(c.at, std::chrono::seconds(60));
        kill(installer, SIGKILL);
        waitpid(installer, nullptr, 0);
        ASSERT_TRUE(reached) << c.name;
        // The new shell goes with the power, and whatever it started.
        usleep(300000);
        pid_t new_shell = 0;
        std::istringstream(read_file(m_dir / "pids")) >> new_shell;
        if (new_shell > 0)
            kill(-new_shell, SIGKILL);
        ASSERT_EQ(journal_stage(), c.stage) << c.name;

        auto finished = finish_interrupted_install(m_app_dir, std::chrono::seconds(10));
        ASSERT_TRUE(finished.ok()) << c.name << ": " << finished.error();
        EXPECT_EQ(finished.value().failed, "2.1.0") << c.name;
        EXPECT_EQ(finished.value().swapped_back, c.swapped) << c.name;
        EXPECT_EQ(snapshot(m_app_dir), m_before) << c.name;
        EXPECT_EQ(siblings(), std::vector<std::string>{"velm"}) << c.name;
        std::filesystem::remove_all(pkg.parent_path());
    }
}

// A power cut while the installer waits on a new version that cannot run at all: the next start,
// through the launcher as every entry and link makes it, runs the old version again, before
// anything of the new one runs, and leaves nothing beside the folder.
TEST_F(UpdateInstall, APowerCutWithANewVersionThatCannotRunIsUndoneBeforeItRunsAgain) {
    const std::string writes_pid = "echo $$ > \"$(dirname \"$0\")/../../pids\"\n";
    struct Case {
        const char* name;
        std::string behaviour;
        // What stands as its executable once the power is back, when not what it was.
        const char* executable_after = nullptr;
    };
    const Case cases[] = {
        {"hangs at start", writes_pid + "exec sleep 60\n"},
        // As with a library gone: the loader's status, after the installer began to wait.
        {"exits 127", writes_pid + "sleep 2\nexit 127\n"},
        // The installer never waits on such a one: the power goes between the swap and the
        // start, which the bytes stand for here.
        {"is not a program", writes_pid + "exec sleep 60\n",
         "\x7f"
         "ELF\x02\x01 not a program"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir / "started");
        std::filesystem::remove(m_dir / "pids");
        ShortLivedChild shell(50);
        auto pkg = package(
            Tree{.version = "2.1.0", .name = "new", .behaviour = c.behaviour, .without = {}});
        InstallRequest r = request(shell.pid(), pkg);
        r.start_timeout = std::chrono::seconds(30);
        std::vector<std::string> args = installer_arguments(r);
        pid_t installer = fork();
        if (installer == 0) {
            std::vector<char*> argv = {const_cast<char*>(VELM_UPDATE_INSTALLER)};
            for (std::string& arg : args)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(VELM_UPDATE_INSTALLER, argv.data());
            _exit(127);
        }
        bool waiting = test::wait_until([&] { return std::filesystem::exists(m_dir / "pids"); },
                                        std::chrono::seconds(60));
        // The power goes: the installer and the new shell with everything it started.
        kill(installer, SIGKILL);
        waitpid(installer, nullptr, 0);
        ASSERT_TRUE(waiting) << c.name;
        pid_t new_shell = 0;
        std::istringstream(read_file(m_dir / "pids")) >> new_shell;
        if (new_shell > 0)
            kill(-new_shell, SIGKILL);
        ASSERT_NE(read_file(m_app_dir / "velm-manifest.json").find("2.1.0"), std::string::npos)
            << c.name;
        if (c.executable_after)
            write_file(m_app_dir / "velm-tv", c.executable_after);
        std::filesystem::remove(m_dir / "started");

        Launched launched = launch();
        EXPECT_TRUE(launched.ended) << c.name << ": " << launched.errors;
        EXPECT_EQ(read_file(m_dir / "started"), "old --automation two words failed=2.1.0\n")
            << c.name << ": " << launched.errors;
        EXPECT_EQ(snapshot(m_app_dir), m_before) << c.name;
        EXPECT_EQ(sorted_siblings(), (std::vector<std::string>{"velm", "velm-launcher"})) << c.name;
        std::filesystem::remove_all(pkg.parent_path());
    }
}

// A folder, pipe or link at the journal's or the lock's place never stops a start: it is moved
// aside, unopened and unfollowed, one line says so, and the shell starts.
TEST_F(UpdateInstall, AnOddEntryAtTheJournalOrTheLockIsMovedAsideAndTheShellStarts) {
    write_file(m_dir / "elsewhere", "velm-install-journal 1\n");
    struct Kind {
        const char* name;
        const char* said;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Kind kinds[] = {
        {"a pipe", "was a pipe, not a file",
         [](const std::filesystem::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"a folder", "was a folder, not a file",
         [](const std::filesystem::path& at) { std::filesystem::create_directories(at / "in"); }},
        {"a link", "was a link, not a file",
         [this](const std::filesystem::path& at) {
             std::filesystem::create_symlink(m_dir / "elsewhere", at);
         }},
    };
    for (const auto& place : {journal_path(m_app_dir), install_lock_path(m_app_dir)}) {
        for (const Kind& kind : kinds) {
            std::string name = place.filename().string() + ": " + kind.name;
            std::filesystem::remove(m_dir / "started");
            std::filesystem::remove_all(place);
            kind.make(place);
            Launched launched = launch();
            EXPECT_TRUE(launched.ended) << name;
            EXPECT_EQ(read_file(m_dir / "started"), "old --automation two words failed=-\n")
                << name << ": " << launched.errors;
            EXPECT_NE(launched.errors.find(kind.said), std::string::npos)
                << name << ": " << launched.errors;
            std::filesystem::path aside = place;
            aside += ".odd-1";
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(aside))) << name;
            EXPECT_EQ(read_file(m_dir / "elsewhere"), "velm-install-journal 1\n") << name;
            EXPECT_EQ(snapshot(m_app_dir), m_before) << name;
            // The next start has nothing to say.
            std::filesystem::remove(m_dir / "started");
            Launched again = launch();
            EXPECT_EQ(again.errors.find("moved aside"), std::string::npos) << name;
            EXPECT_EQ(read_file(m_dir / "started"), "old --automation two words failed=-\n")
                << name;
            std::filesystem::remove_all(aside);
        }
    }
}

// As root, which may write anywhere: a folder that a dpkg list names is left to dpkg.
TEST_F(UpdateInstall, AFolderThePackageManagerOwnsIsNeverReplaced) {
    // The test's folder is the system: its dpkg lists name the application folder as
    // /lib/velm.
    write_file(m_dir / "var/lib/dpkg/info/velm-shell.list",
               "/.\n/lib\n/lib/velm\n/lib/velm/velm-tv\n");
    ShortLivedChild shell(50);
    auto pkg = package("2.1.0");
    InstallRequest r = request(shell.pid(), pkg);
    r.system_root = m_dir.path();
    auto done = install_update(r);
    ASSERT_FALSE(done.ok());
    EXPECT_NE(done.error().find("package manager owns"), std::string::npos) << done.error();
    EXPECT_EQ(snapshot(m_app_dir), m_before);
    EXPECT_EQ(started(), "old --automation two words failed=2.1.0\n");
    EXPECT_EQ(siblings(), std::vector<std::string>{"velm"});
}

TEST_F(UpdateInstall, AShellThatDoesNotEndKeepsEverythingAndStartsNothing) {
    ShortLivedChild shell(20000);
    auto pkg = package("2.1.0");
    InstallRequest r = request(shell.pid(), pkg);
    r.wait_timeout = std::chrono::milliseconds(200);
    EXPECT_FALSE(install_update(r).ok());
    EXPECT_EQ(snapshot(m_app_dir), m_before);
    usleep(300000);
    EXPECT_FALSE(std::filesystem::exists(m_dir / "started"));
}

// A folder of mode 0000 in a tree cannot be emptied by its owner until it gets its rights back:
// such a folder in the replaced tree would have stayed beside the new one for good. Root may
// remove anything, so the installer runs as an ordinary user (nobody) when the test is root.
TEST_F(UpdateInstall, AFolderOfModeZeroNeverKeepsTheReplacedFolderBehind) {
    write_file(m_app_dir / "locked" / "inner" / "file", "x");
    std::filesystem::permissions(m_app_dir / "locked" / "inner", std::filesystem::perms::none);
    std::filesystem::permissions(m_app_dir / "locked", std::filesystem::perms::none);
    // The new package holds one too: unpacked, its owner may enter and change it.
    std::filesystem::path tree = m_dir / "locked-new";
    make_tree(tree, "2.1.0", "new");
    write_file(tree / "sealed" / "file", "y");
    std::filesystem::permissions(tree / "sealed", std::filesystem::perms::none);
    std::filesystem::create_directories(m_dir / "private");
    std::filesystem::path pkg = m_dir / "private" / "package";
    test::run_or_throw("tar -czf " + shell_quote(pkg) + " -C " + shell_quote(tree) + " .");
    test::run_or_throw("chmod -R u+rwx " + shell_quote(tree) + " && rm -rf " + shell_quote(tree));

    std::string as_user;
    if (geteuid() == 0) {
        test::run_or_throw("chown -R 65534:65534 " + shell_quote(m_dir.path()));
        as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    ShortLivedChild shell(50);
    std::string command = as_user + shell_quote(VELM_UPDATE_INSTALLER);
    for (const std::string& arg : installer_arguments(request(shell.pid(), pkg)))
        command += " " + shell_quote(arg);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(started(), "new --automation two words failed=-\n");
    EXPECT_EQ(siblings(), std::vector<std::string>{"velm"});
    EXPECT_EQ(read_file(m_app_dir / "velm-manifest.json"), R"({"version":"2.1.0"})");
    auto sealed = std::filesystem::status(m_app_dir / "sealed").permissions();
    EXPECT_EQ(sealed & std::filesystem::perms::owner_all, std::filesystem::perms::owner_all);
}

TEST(UpdateInstallArguments, RoundTripAndRefusals) {
    InstallRequest request{.wait_pid = 4242,
                           .package = "/home/u/.local/share/com.velm.tv/updates/update-x/package",
                           .app_dir = "/opt/velm/lib/velm",
                           .executable = "velm-tv",
                           .args = {"--automation", "--", "x y"}};
    auto parsed = parse_installer_arguments(installer_arguments(request));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value().wait_pid, 4242u);
    EXPECT_EQ(parsed.value().package, request.package);
    EXPECT_EQ(parsed.value().app_dir, request.app_dir);
    EXPECT_EQ(parsed.value().executable, "velm-tv");
    EXPECT_EQ(parsed.value().args, request.args);
    EXPECT_FALSE(parsed.value().managed);
    request.managed = true;
    auto managed = parse_installer_arguments(installer_arguments(request));
    ASSERT_TRUE(managed.ok()) << managed.error();
    EXPECT_TRUE(managed.value().managed);
    EXPECT_EQ(managed.value().args, request.args);

    const std::vector<std::vector<std::string>> bad = {
        {"--wait-pid", "1", "--package", "/p", "--app-dir", "/a", "--exec", "v", "--managed", "0"},
        {},
        {"--wait-pid", "x", "--package", "/p", "--app-dir", "/a", "--exec", "velm-tv"},
        {"--wait-pid", "0", "--package", "/p", "--app-dir", "/a", "--exec", "velm-tv"},
        {"--wait-pid", "1", "--package", "p", "--app-dir", "/a", "--exec", "velm-tv"},
        {"--wait-pid", "1", "--package", "/p", "--app-dir", "a", "--exec", "velm-tv"},
        {"--wait-pid", "1", "--package", "/p", "--app-dir", "/a", "--exec", "../bin/sh"},
        {"--wait-pid", "1", "--package", "/p", "--app-dir", "/a", "--exec"},
        {"--wait-pid", "1", "--package", "/p", "--app-dir", "/a", "--exec", "v", "--what", "x"},
    };
    for (const auto& args : bad)
        EXPECT_FALSE(parse_installer_arguments(args).ok()) << args.size();
}

} // namespace
} // namespace velm
