// The installer's steps on real folders: swap on success, the old folder kept and started again
// on every failure, downgrades refused.
#include "core/update/install.h"
#include "tests/core/update_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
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

class UpdateInstall : public ::testing::Test {
public: // the table's lambdas build packages through the fixture
    void SetUp() override {
        make_tree(m_app_dir, "2.0.0", "old");
        m_before = snapshot(m_app_dir);
    }

    // The executable records which tree started it, and with what.
    void make_tree(const std::filesystem::path& dir, const std::string& version,
                   const std::string& name, bool with_executable = true) {
        write_file(dir / "velm-manifest.json", R"({"version":")" + version + R"("})");
        write_file(dir / "icons/velm.svg", "<svg/>" + name);
        if (with_executable) {
            write_file(dir / "velm-tv", "#!/bin/sh\necho \"" + name +
                                            " $*\" >> \"$(dirname \"$0\")/../../started\"\n");
            std::filesystem::permissions(dir / "velm-tv", std::filesystem::perms(0755));
        }
    }

    std::filesystem::path package(const std::string& version, bool with_executable = true) {
        std::filesystem::path tree = m_dir / ("new-" + version);
        make_tree(tree, version, "new", with_executable);
        std::filesystem::create_directories(m_dir / "private");
        std::filesystem::path out = m_dir / "private" / "package";
        test::run_or_throw("tar -czf " + shell_quote(out) + " -C " + shell_quote(tree) + " .");
        return out;
    }

    InstallRequest request(std::uint32_t pid, const std::filesystem::path& package) {
        return InstallRequest{.wait_pid = pid,
                              .package = package,
                              .app_dir = m_app_dir,
                              .executable = "velm-tv",
                              .args = {"--automation", "two words"},
                              .wait_timeout = std::chrono::seconds(10)};
    }

    std::string started() {
        // The shell's line is whole once it ends in a newline.
        test::wait_until([&] { return read_file(m_dir / "started").ends_with('\n'); },
                         std::chrono::seconds(10));
        return read_file(m_dir / "started");
    }

    std::vector<std::string> siblings() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_app_dir.parent_path()))
            names.push_back(entry.path().filename().string());
        return names;
    }

    test::TempDir m_dir;
    std::filesystem::path m_app_dir = m_dir / "lib" / "velm";
    std::map<std::string, std::string> m_before;
};

TEST_F(UpdateInstall, ANewerPackageReplacesTheFolderAndStartsTheNewShell) {
    ShortLivedChild shell(200);
    auto pkg = package("2.1.0");
    auto done = install_update(request(shell.pid(), pkg));
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(read_file(m_app_dir / "velm-manifest.json"), R"({"version":"2.1.0"})");
    EXPECT_EQ(read_file(m_app_dir / "icons/velm.svg"), "<svg/>new");
    EXPECT_EQ(started(), "new --automation two words\n");
    // The old folder is gone, and so are the package and its private folder.
    EXPECT_EQ(siblings(), std::vector<std::string>{"velm"});
    EXPECT_FALSE(std::filesystem::exists(pkg.parent_path()));
}

TEST_F(UpdateInstall, EveryRefusedPackageLeavesTheFolderAsItWasAndStartsItAgain) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path(UpdateInstall&)> make;
    };
    const Case cases[] = {
        {"older", [](UpdateInstall& t) { return t.package("1.9.9"); }},
        {"same version", [](UpdateInstall& t) { return t.package("2.0.0"); }},
        {"pre-release of the same", [](UpdateInstall& t) { return t.package("2.0.0-rc.1"); }},
        {"no executable", [](UpdateInstall& t) { return t.package("2.1.0", false); }},
        {"not an archive",
         [](UpdateInstall& t) {
             write_file(t.m_dir / "private" / "package", std::string(4096, 'x'));
             return t.m_dir / "private" / "package";
         }},
        {"missing", [](UpdateInstall& t) { return t.m_dir / "private" / "nothing"; }},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_dir / "started");
        ShortLivedChild shell(50);
        auto pkg = c.make(*this);
        EXPECT_FALSE(install_update(request(shell.pid(), pkg)).ok()) << c.name;
        EXPECT_EQ(snapshot(m_app_dir), m_before) << c.name;
        EXPECT_EQ(started(), "old --automation two words\n") << c.name;
        EXPECT_EQ(siblings(), std::vector<std::string>{"velm"}) << c.name;
        EXPECT_FALSE(std::filesystem::exists(pkg)) << c.name;
    }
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

    const std::vector<std::vector<std::string>> bad = {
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
