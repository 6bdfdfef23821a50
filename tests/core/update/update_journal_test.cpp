// The install journal: its text form read back and hostile forms refused, the decisions taken
// from it for every stage and every state the folders can be found in, carrying them out on real
// folders, and the lock a start waits on while an install runs.
#include "core/platform/durable_files.h"
#include "core/platform/package_owner.h"
#include "core/update/install.h"
#include "core/update/install_journal.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace velm {
namespace {

using test::read_file;
using test::write_file;

const InstallJournal k_journal{.stage = InstallStage::Swapped,
                               .staging = ".velm-update-ab12cd34",
                               .from = "2.0.0",
                               .to = "2.1.0"};

TEST(InstallJournalText, ReadsBackWhatItWritesAndRefusesAnythingElse) {
    for (InstallStage stage : {InstallStage::Unpacking, InstallStage::Swapped,
                               InstallStage::Probation, InstallStage::Proven}) {
        InstallJournal journal = k_journal;
        journal.stage = stage;
        auto read = parse_journal(journal_text(journal));
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), journal);
    }
    const std::string good = journal_text(k_journal);
    const std::pair<const char*, std::string> bad[] = {
        {"empty", ""},
        {"another file", "[Desktop Entry]\n"},
        {"cut within a line", good.substr(0, good.size() - 1)},
        {"a line missing",
         "velm-install-journal 1\nstage swapped\nstaging .velm-update-x\nfrom 2.0.0\n"},
        {"unknown stage",
         "velm-install-journal 1\nstage done\nstaging .velm-update-x\nfrom 1\nto 2\n"},
        // A staging name that reaches elsewhere would have the start remove or swap it.
        {"staging with a separator",
         "velm-install-journal 1\nstage proven\nstaging .velm-update-x/../../home\nfrom 1\nto 2\n"},
        {"staging of another name",
         "velm-install-journal 1\nstage proven\nstaging velm\nfrom 1\nto 2\n"},
        {"bare staging prefix",
         "velm-install-journal 1\nstage proven\nstaging .velm-update-\nfrom 1\nto 2\n"},
        {"a key twice", good + "to 2.2.0\n"},
        {"an unknown key", good + "then reboot\n"},
        {"an empty version",
         "velm-install-journal 1\nstage swapped\nstaging .velm-update-x\nfrom \nto 2\n"},
        {"too large", good + std::string(k_max_journal_bytes, '\n')},
    };
    for (const auto& [name, text] : bad)
        EXPECT_FALSE(parse_journal(text).ok()) << name;
}

TEST(InstallRecoveryPlan, EveryStageAndEveryStateOfTheFolders) {
    using V = std::optional<std::string>;
    struct Case {
        const char* name;
        InstallStage stage;
        V app;     // the version in place
        V staging; // the version under the staging name (nothing: gone or unreadable)
        RecoveryPlan plan;
    };
    const V none;
    const Case cases[] = {
        {"unpack stopped", InstallStage::Unpacking, "2.0.0", none, {false, true, "2.1.0"}},
        {"unpack stopped with a whole new folder",
         InstallStage::Unpacking,
         "2.0.0",
         "2.1.0",
         {false, true, "2.1.0"}},
        {"stopped before the swap",
         InstallStage::Swapped,
         "2.0.0",
         "2.1.0",
         {false, true, "2.1.0"}},
        {"stopped after the swap", InstallStage::Swapped, "2.1.0", "2.0.0", {true, true, "2.1.0"}},
        {"stopped after swapping back",
         InstallStage::Swapped,
         "2.0.0",
         "2.1.0",
         {false, true, "2.1.0"}},
        {"stopped in probation", InstallStage::Probation, "2.1.0", "2.0.0", {true, true, "2.1.0"}},
        {"new folder unreadable, old one kept",
         InstallStage::Probation,
         none,
         "2.0.0",
         {true, true, "2.1.0"}},
        // Nothing to go back to: what is in place stays, and so does whatever the staging name
        // holds.
        {"old folder lost", InstallStage::Swapped, "2.1.0", none, {false, false, "2.1.0"}},
        {"neither readable", InstallStage::Probation, none, none, {false, false, "2.1.0"}},
        {"proven", InstallStage::Proven, "2.1.0", "2.0.0", {false, true, std::nullopt}},
        {"proven, old folder gone already",
         InstallStage::Proven,
         "2.1.0",
         none,
         {false, true, std::nullopt}},
    };
    for (const Case& c : cases) {
        InstallJournal journal = k_journal;
        journal.stage = c.stage;
        RecoveryPlan plan = plan_recovery(journal, c.app, c.staging);
        EXPECT_EQ(plan.swap_back, c.plan.swap_back) << c.name;
        EXPECT_EQ(plan.remove_staging, c.plan.remove_staging) << c.name;
        EXPECT_EQ(plan.failed, c.plan.failed) << c.name;
    }
}

class InstallJournalFolders : public ::testing::Test {
protected:
    void make_tree(const std::filesystem::path& dir, const std::string& version) {
        write_file(dir / "velm-manifest.json", R"({"version":")" + version + R"("})");
        write_file(dir / "velm-tv", version);
    }
    std::vector<std::string> siblings() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_app_dir.parent_path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    void write_journal(InstallStage stage) {
        InstallJournal journal = k_journal;
        journal.stage = stage;
        ASSERT_TRUE(write_file_durably(journal_path(m_app_dir), journal_text(journal)).ok());
    }

    test::TempDir m_dir;
    std::filesystem::path m_app_dir = m_dir / "lib" / "velm";
    std::filesystem::path m_staging = m_dir / "lib" / k_journal.staging;
};

TEST_F(InstallJournalFolders, AStartFinishesWhatTheJournalSaysAndLeavesNothingBeside) {
    struct Case {
        const char* name;
        InstallStage stage;
        const char* in_place;
        const char* under_staging; // nothing: no such folder
        const char* after;         // the version in place afterwards
        bool swapped_back;
        std::optional<std::string> failed;
    };
    const Case cases[] = {
        {"half unpacked", InstallStage::Unpacking, "2.0.0", nullptr, "2.0.0", false, "2.1.0"},
        {"unproven swap", InstallStage::Swapped, "2.1.0", "2.0.0", "2.0.0", true, "2.1.0"},
        {"in probation", InstallStage::Probation, "2.1.0", "2.0.0", "2.0.0", true, "2.1.0"},
        {"proven", InstallStage::Proven, "2.1.0", "2.0.0", "2.1.0", false, std::nullopt},
    };
    for (const Case& c : cases) {
        std::filesystem::remove_all(m_dir / "lib");
        make_tree(m_app_dir, c.in_place);
        if (c.under_staging)
            make_tree(m_staging, c.under_staging);
        else
            write_file(m_staging / "velm-tv", "half"); // no manifest yet
        write_journal(c.stage);
        auto finished = finish_interrupted_install(m_app_dir, std::chrono::seconds(5));
        ASSERT_TRUE(finished.ok()) << c.name << ": " << finished.error();
        EXPECT_EQ(finished.value().failed, c.failed) << c.name;
        EXPECT_EQ(finished.value().swapped_back, c.swapped_back) << c.name;
        EXPECT_EQ(read_file(m_app_dir / "velm-tv"), c.after) << c.name;
        EXPECT_EQ(siblings(), std::vector<std::string>{"velm"}) << c.name;
    }
}

TEST_F(InstallJournalFolders, AnUnreadableJournalIsRemovedAndTheFoldersLeftAlone) {
    make_tree(m_app_dir, "2.1.0");
    make_tree(m_staging, "2.0.0");
    for (const std::string& text :
         {std::string("garbage"), std::string(k_max_journal_bytes + 1, 'x')}) {
        write_file(journal_path(m_app_dir), text);
        auto finished = finish_interrupted_install(m_app_dir, std::chrono::seconds(5));
        ASSERT_TRUE(finished.ok()) << finished.error();
        EXPECT_FALSE(finished.value().failed);
        EXPECT_FALSE(std::filesystem::exists(journal_path(m_app_dir)));
        EXPECT_EQ(read_file(m_app_dir / "velm-tv"), "2.1.0");
        EXPECT_EQ(read_file(m_staging / "velm-tv"), "2.0.0");
    }
    // A link at the journal's place is never followed.
    write_file(m_dir / "elsewhere", journal_text(k_journal));
    std::filesystem::create_symlink(m_dir / "elsewhere", journal_path(m_app_dir));
    auto finished = finish_interrupted_install(m_app_dir, std::chrono::seconds(5));
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_FALSE(finished.value().failed);
    EXPECT_EQ(read_file(m_app_dir / "velm-tv"), "2.1.0");
    EXPECT_EQ(read_file(m_dir / "elsewhere"), journal_text(k_journal));
}

// While an installer holds the lock, a start waits until its new version is up (probation) or
// the install is over, and ends with a plain reason when it takes too long.
TEST_F(InstallJournalFolders, AStartWaitsWhileAnInstallRunsUntilItsNewVersionIsUp) {
    make_tree(m_app_dir, "2.1.0");
    make_tree(m_staging, "2.0.0");
    write_journal(InstallStage::Swapped);
    auto lock = InstallLock::try_take(install_lock_path(m_app_dir));
    ASSERT_TRUE(lock.ok() && lock.value());
    // A second taker finds it held.
    auto second = InstallLock::try_take(install_lock_path(m_app_dir));
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second.value());

    auto refused = finish_interrupted_install(m_app_dir, std::chrono::milliseconds(500));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("an update is being installed"), std::string::npos);
    EXPECT_EQ(read_file(m_app_dir / "velm-tv"), "2.1.0");

    std::thread installer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        write_journal(InstallStage::Probation);
    });
    auto began = std::chrono::steady_clock::now();
    auto waited = finish_interrupted_install(m_app_dir, std::chrono::seconds(30));
    auto took = std::chrono::steady_clock::now() - began;
    installer.join();
    ASSERT_TRUE(waited.ok()) << waited.error();
    EXPECT_GE(took, std::chrono::milliseconds(600));
    // The installer's business: nothing was undone under it.
    EXPECT_FALSE(waited.value().failed);
    EXPECT_EQ(read_file(m_app_dir / "velm-tv"), "2.1.0");
    EXPECT_TRUE(std::filesystem::exists(m_staging));

    // Once the installer is gone without finishing, the start finishes for it.
    write_journal(InstallStage::Swapped);
    lock.value()->remove();
    auto finished = finish_interrupted_install(m_app_dir, std::chrono::seconds(5));
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished.value().failed, "2.1.0");
    EXPECT_EQ(read_file(m_app_dir / "velm-tv"), "2.0.0");
    EXPECT_EQ(siblings(), std::vector<std::string>{"velm"});
}

// The package manager's folder is recognised by its file lists, under a root of the test's own.
TEST(PackageOwner, AFolderNamedInADpkgListIsOwnedWhoeverCanWriteIt) {
    test::TempDir root;
    write_file(root / "var/lib/dpkg/info/bash.list", "/.\n/bin\n/bin/bash\n");
    write_file(root / "var/lib/dpkg/info/velm-shell.md5sums", "x  usr/lib/velm/velm-tv\n");
    write_file(root / "var/lib/dpkg/info/long.list",
               std::string(10000, 'a') + "/usr/lib/velm\n/usr/share/long\n");
    std::filesystem::create_directories(root / "usr/lib/velm");
    std::filesystem::create_directories(root / "opt/velm");
    EXPECT_FALSE(package_manager_owns(root / "usr/lib/velm", root.path()));
    EXPECT_FALSE(package_manager_owns(root / "opt/velm", root.path()));

    // The last line without its newline counts as well.
    write_file(root / "var/lib/dpkg/info/velm-shell.list",
               "/.\n/usr\n/usr/lib\n/usr/lib/velmx\n/usr/lib/velm/velm-tv\n/usr/lib/velm");
    EXPECT_TRUE(package_manager_owns(root / "usr/lib/velm", root.path()));
    EXPECT_TRUE(package_manager_owns(root / "usr/lib/velm/", root.path()));
    EXPECT_TRUE(package_manager_owns(root / "usr/lib/./velm", root.path()));
    EXPECT_FALSE(package_manager_owns(root / "usr/lib/velm2", root.path()));
    EXPECT_FALSE(package_manager_owns(root / "opt/velm", root.path()));
    // Reached through a link, it is still the package's.
    std::filesystem::create_directory_symlink(root / "usr/lib", root / "lib");
    EXPECT_TRUE(package_manager_owns(root / "lib/velm", root.path()));

    // What the update asks: refused, though this user (root in the test runs) may write there.
    auto replaceable = check_tree_replaceable(root / "usr/lib/velm", root.path());
    ASSERT_FALSE(replaceable.ok());
    EXPECT_NE(replaceable.error().find("package manager"), std::string::npos);
    EXPECT_TRUE(check_tree_replaceable(root / "opt/velm", root.path()).ok());
}

} // namespace
} // namespace velm
