// Downloads: the suggested name, staging, the pending table, the save job, the move rule across
// file systems with each failure point, and the safe default that never replaces a user's file.
#include "core/ui/downloads.h"
#include "tests/core/fake_host.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>

namespace velm {
namespace {

namespace fs = std::filesystem;
using test::FakeHost;
using test::IsolatedHome;
using test::ScopedEnv;
using test::TempDir;

// Tests for the download path, run against the admin identity returned here: a download is staged
// under a numbered file, recorded in the pending table by id, and finished through a save queue.
// The queue shows the save dialog on one worker thread and then moves the file where the user
// chose. Downloads that ask no question are published into the download folder under a numbered
// name and never replace what is already there. Moves across file systems go through injectable
// steps, so each failure point can be forced. The helper types fake the person at the dialog,
// count thread starts, and find a second file system.
const AppIdentity& admin() {
    return app_identity(Role::Admin);
}

// Sorted, so comparisons with expected vectors do not depend on the unspecified order of directory
// iteration; an empty folder gives an empty vector.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Looks only at the folder's direct entries and returns true at the first full path ending in
// ".partial".
bool any_partial_in(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().string().ends_with(".partial"))
            return true;
    return false;
}

// A folder on another file system than the temporary folder, where this machine has one.
class OtherFileSystemDir {
public:
    // Leaves m_path empty if either stat fails or both paths report the same device, so callers
    // skip the test rather than run a same-device copy by mistake.
    OtherFileSystemDir() {
        // The empty braces zero both structs before stat fills them.
        struct stat here {
        }, there{};
        if (::stat(fs::temp_directory_path().c_str(), &here) != 0 ||
            ::stat("/dev/shm", &there) != 0 || here.st_dev == there.st_dev)
            return;
        std::string pattern = "/dev/shm/velm-test-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so on success pattern already holds the created
        // folder's name; on failure m_path stays empty.
        if (mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~OtherFileSystemDir() {
        // Uses the error_code overload so cleanup in a destructor cannot throw.
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    // An empty path stands for "no second file system here".
    bool available() const { return !m_path.empty(); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Only a person at the admin's desk is asked where to save: the admin main window. The admin's
// TV window, client and TV machines, and a download that no shell window started land without a
// question, each counted for the window it came from.
TEST(DownloadRule, OnlyTheAdminMainWindowAsksWhereToSave) {
    // The expected rule carries the window name unchanged, even when it does not ask, so the count
    // can go to the window the download came from.
    struct Case {
        Role role;
        std::string_view window;
        bool asks_where;
    };
    // "Main" and "main " show that the match is exact: no case folding and no trimming.
    const Case cases[] = {
        {Role::Admin, "main", true},   {Role::Admin, "tv", false},
        {Role::Admin, "", false},      {Role::Admin, "update-progress", false},
        {Role::Admin, "Main", false},  {Role::Admin, "main ", false},
        {Role::Client, "main", false}, {Role::Client, "", false},
        {Role::Tv, "main", false},     {Role::Tv, "tv", false},
    };
    for (const Case& c : cases) {
        DownloadRule rule = download_rule(c.role, c.window);
        // The failure message quotes the window so a trailing space or an empty name shows in the
        // output.
        EXPECT_EQ(rule, (DownloadRule{.asks_where = c.asks_where, .window = std::string(c.window)}))
            << role_wire_name(c.role) << " \"" << c.window << "\"";
    }
}

TEST(SuggestedDownloadName, FollowsTheNamingRuleForHostileNames) {
    // Read the pairs as rules: each reserved character becomes its own '_' (for example, "a<b>:c?"
    // gives "a_b__c_"), and only the last path component is kept. Leading spaces are dropped,
    // while a leading tab becomes '_'. Trailing spaces and dots are stripped, so "trailing \t. "
    // loses " . " and its tab becomes '_'. A name that is empty or made only of dots and spaces
    // becomes "download", and a leading dot such as ".profile" is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"a<b>:c?.txt", "a_b__c_.txt"},
        {"report. . .", "report"},
        {"   ", "download"},
        {"...", "download"},
        {"", "download"},
        {"  report.csv", "report.csv"},
        {"a\tb.txt", "a_b.txt"},
        {"\tindented", "_indented"},
        {"Müller–Übersicht é.pdf", "Müller–Übersicht é.pdf"},
        {"pipe|star*quote\"back\\slash", "pipe_star_quote_back_slash"},
        {"del\x7f"
         "c1\xc2\x85"
         "end",
         "del_c1_end"},
        {"\xc2\xa0\xe3\x80\x80wide space.txt", "wide space.txt"},
        {"\xff\xfe.txt", "\xef\xbf\xbd\xef\xbf\xbd.txt"},
        {"/var/tmp/folder/name.txt", "name.txt"},
        {"../x", "x"},
        {"..", "download"},
        {"dir/", "dir"},
        {"dir/.", "dir"},
        {".profile", ".profile"},
        {"trailing \t. ", "trailing _"},
    };
    // The proposed name is streamed so a failing row can be told apart.
    for (const auto& [proposed, expected] : cases)
        EXPECT_EQ(suggested_download_name(proposed), expected) << proposed;
}

TEST(StageDownload, NumbersEachDownloadAlsoWhenNamesAreEqual) {
    IsolatedHome home;
    auto first = stage_download(admin(), "http://shop/report", "report.csv");
    auto second = stage_download(admin(), "http://shop/report", "report.csv");
    ASSERT_TRUE(first.ok() && second.ok());
    fs::path staging = home.data() / "com.velm.admin" / "downloads-tmp";
    // Ids count up by one even for the same address and name, so equal names never share a staged
    // file.
    EXPECT_EQ(second.value().id, first.value().id + 1);
    // Named by the number alone: no name a page sends can make the staged name too long.
    EXPECT_EQ(first.value().staged_path, staging / std::to_string(first.value().id));
    EXPECT_EQ(second.value().staged_path, staging / std::to_string(second.value().id));
    EXPECT_EQ(first.value().suggested_name, "report.csv");
    // The staging folder is owner-only: rwx for the owner, nothing for group or others.
    EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_all);
}

TEST(StageDownload, FailsWithoutADataFolderOrWhereTheFolderCannotBeMade) {
    IsolatedHome home;
    {
        // With both variables unset, no data folder can be found, and the error text must be
        // exactly "unknown path"; the inner scope restores both variables before the next check.
        ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
        ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(stage_download(admin(), "u", "a.txt").error(), "unknown path");
    }
    // A plain file standing where the app's folder belongs makes the folder impossible to create;
    // only the failure is checked, not its text.
    test::write_file(home.data() / "com.velm.admin", "a file where the folder belongs");
    EXPECT_FALSE(stage_download(admin(), "u", "a.txt").ok());
}

TEST(PendingDownloads, KeepsTwoDownloadsOfTheSameAddressApart) {
    // Keyed by id, not address: the two entries share a URL and both survive, and take() removes
    // the entry it returns, so a second take of 7 finds nothing.
    PendingDownloads table;
    table.insert({.id = 7, .url = "http://shop/x", .staged_path = "/s/7-x", .suggested_name = "x"});
    table.insert({.id = 8, .url = "http://shop/x", .staged_path = "/s/8-x", .suggested_name = "x"});
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.take(7)->staged_path, "/s/7-x");
    EXPECT_EQ(table.take(8)->staged_path, "/s/8-x");
    EXPECT_FALSE(table.take(7).has_value());
    EXPECT_EQ(table.size(), 0u);
}

// Bundles an isolated home, a target folder, a fake host and a pending table; stage() does what a
// finished transfer would do: stage, write the bytes, and register the entry.
struct StagedFixture {
    IsolatedHome home;
    TempDir target;
    FakeHost host;
    PendingDownloads table;

    StagedDownload stage(const std::string& url, const std::string& name,
                         const std::string& content) {
        auto staged = stage_download(admin(), url, name);
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns
        // void.
        EXPECT_TRUE(staged.ok());
        test::write_file(staged.value().staged_path, content);
        table.insert(staged.value());
        return staged.value();
    }
    // The same folder that the staging test expects, so each test can check that it ends empty.
    fs::path staging() const { return home.data() / "com.velm.admin" / "downloads-tmp"; }
};

TEST(FinishDownload, TwoDownloadsOfOneAddressBothReachTheUser) {
    StagedFixture f;
    auto first = f.stage("http://shop/export", "export.csv", "first");
    auto second = f.stage("http://shop/export", "export.csv", "second");
    // The first dialog is expected to get a.csv and the second b.csv, as the content checks below
    // show.
    f.host.save_answers = {f.target / "a.csv", f.target / "b.csv"};

    SaveQueue queue(f.host);
    // Both slots are admitted before either download finishes, as a real transfer would be
    // admitted when it starts.
    ASSERT_TRUE(queue.admit() && queue.admit());
    finish_download(queue, f.table, first.id, true, first.staged_path);
    finish_download(queue, f.table, second.id, true, second.staged_path);
    // Blocks until the worker has handled every finished download, so the file checks below see
    // the final state.
    queue.wait_idle();

    EXPECT_EQ(test::read_file(f.target / "a.csv"), "first");
    EXPECT_EQ(test::read_file(f.target / "b.csv"), "second");
    // Both dialogs offer the same name; only the distinct ids keep the two staged files apart.
    EXPECT_EQ(f.host.save_names_offered, (std::vector<std::string>{"export.csv", "export.csv"}));
    EXPECT_TRUE(f.host.messages.empty());
    // Both staged files have been moved out.
    EXPECT_TRUE(fs::is_empty(f.staging()));
}

TEST(FinishDownload, EachWayOfEndingLeavesStagingEmptyAndReportsOnlyFailures) {
    struct Case {
        const char* what;
        bool succeeded;
        std::optional<fs::path> answer; // relative to the target folder; nothing is Cancel
        bool saved;
        bool error_box;
    };
    // "transfer failed" shows no dialog but does show an error box. "folder missing" answers a
    // path in a folder that does not exist, and that folder must not be created. "not a local
    // path" answers a bare relative path.
    const Case cases[] = {
        {"saved", true, fs::path("out.csv"), true, false},
        {"cancelled", true, std::nullopt, false, false},
        {"transfer failed", false, fs::path("out.csv"), false, true},
        {"folder missing", true, fs::path("missing/out.csv"), false, true},
        {"not a local path", true, fs::path("relative"), false, true},
    };
    for (const Case& c : cases) {
        StagedFixture f;
        auto staged = f.stage("http://shop/r", "r.csv", "content");
        // Only the "not a local path" row keeps its answer relative; every other answer is joined
        // to the target folder.
        if (c.answer)
            f.host.save_answer =
                std::string(c.what) == "not a local path" ? *c.answer : f.target / *c.answer;
        SaveQueue queue(f.host);
        // admit() comes before finish(), and open() is back at 0 after wait_idle in every row, so
        // each ending releases its slot.
        ASSERT_TRUE(queue.admit());
        finish_download(queue, f.table, staged.id, c.succeeded, staged.staged_path);
        queue.wait_idle();
        EXPECT_EQ(queue.open(), 0u) << c.what;

        EXPECT_EQ(fs::exists(f.target / "out.csv"), c.saved) << c.what;
        EXPECT_FALSE(fs::exists(f.target / "missing")) << c.what;
        EXPECT_TRUE(fs::is_empty(f.staging())) << c.what;
        // The dialog appears only when the transfer succeeded.
        EXPECT_EQ(f.host.save_names_offered.size(), c.succeeded ? 1u : 0u) << c.what;
        ASSERT_EQ(f.host.messages.size(), c.error_box ? 1u : 0u) << c.what;
        if (c.error_box) {
            EXPECT_EQ(f.host.messages[0].first, MessageKind::Error);
            EXPECT_EQ(f.host.messages[0].second,
                      "The file could not be saved. Contact Velm support.");
        }
        // The entry is taken out of the table in every row, including cancel and failure.
        EXPECT_EQ(f.table.size(), 0u);
    }
}

// No admit is made here: an unknown id (staged id + 1000) shows no message, leaves the staged file
// alone, and leaves the table's real entry in place.
TEST(FinishDownload, ADownloadThatWasNotStagedHereIsIgnored) {
    StagedFixture f;
    auto staged = f.stage("http://shop/r", "r.csv", "content");
    SaveQueue queue(f.host);
    finish_download(queue, f.table, staged.id + 1000, false, std::nullopt);
    queue.wait_idle();
    EXPECT_TRUE(f.host.messages.empty());
    EXPECT_TRUE(fs::exists(staged.staged_path));
    EXPECT_EQ(f.table.size(), 1u);
}

// A person at the dialog: each dialog waits until the test answers it, and the host counts how
// many show at once.
class PersonAtTheDialog : public FakeHost {
public:
    // Counts the dialog as showing and records the peak under the mutex, wakes answer_after, then
    // blocks until the test grants one answer. The lock is released before the base call, so
    // answer_after and most_showing can take it while the base answer is made.
    std::optional<fs::path> save_file_dialog(std::string_view name,
                                             const std::optional<fs::path>& folder) override {
        std::unique_lock lock(m_person);
        ++m_showing;
        m_most_showing = std::max(m_most_showing, m_showing);
        ++m_shown;
        m_changed.notify_all();
        // Each answer granted by answer_after lets exactly one waiting dialog through.
        m_changed.wait(lock, [&] { return m_answers > 0; });
        --m_answers;
        --m_showing;
        lock.unlock();
        return FakeHost::save_file_dialog(name, folder);
    }
    // Waits until `count` dialogs have been shown in all, then cancels one.
    void answer_after(int count) {
        // Waits up to 10 s for count dialogs in all with exactly one open, then grants one answer;
        // the timeout turns a hang into a test failure.
        std::unique_lock lock(m_person);
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return m_shown >= count && m_showing == 1; }))
            << "dialog " << count << " never showed";
        ++m_answers;
        m_changed.notify_all();
    }
    // const, so it relies on the mutex being mutable.
    int most_showing() const {
        std::lock_guard lock(m_person);
        return m_most_showing;
    }

private:
    mutable std::mutex m_person;
    std::condition_variable m_changed;
    // Dialogs open now, peak open at once, total shown, and answers granted but not yet used.
    int m_showing = 0, m_most_showing = 0, m_shown = 0, m_answers = 0;
};

// Counts the threads a queue starts, and can refuse to give one.
struct CountingStart {
    // Shared pointers, so the lambda copies held by a queue and the test see the same counters;
    // this is why the later "*start.refuse = false" reaches a queue that was built earlier.
    std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> refuse = std::make_shared<std::atomic<bool>>(false);
    StartThread function() const {
        return [started = started, refuse = refuse](std::function<void()> work) -> Result<void> {
            // The refusal text is passed on by the queue to its say callback, as the no-thread
            // test checks.
            if (*refuse)
                return Error{"no thread could be started: Resource temporarily unavailable"};
            ++*started;
            return start_worker_thread(std::move(work));
        };
    }
};

TEST(SaveQueue, ShowsOneDialogAtATimeOnOneThreadAndRefusesBeyondItsBound) {
    StagedFixture f;
    PersonAtTheDialog person;
    CountingStart start;
    std::vector<std::string> said;
    // A bound of 4 open downloads; say collects the queue's log lines.
    SaveQueue queue(person, {.max_open = 4,
                             .start_thread = start.function(),
                             .say = [&](std::string_view line) { said.emplace_back(line); }});
    std::vector<StagedDownload> staged;
    for (int i = 0; i < 4; ++i) {
        // Each slot is admitted before its download is staged, the same order a real transfer
        // follows.
        ASSERT_TRUE(queue.admit()) << i;
        staged.push_back(f.stage("http://shop/flood", "f.csv", "bytes"));
    }
    // Finished, they wait for the dialog and still count: the worker now holds the first dialog
    // open until the person answers, so everything below queues behind it on the same thread.
    for (const auto& download : staged)
        queue.finish(download, true, download.staged_path);
    // A flood beyond the bound: each refused before it starts, one box for all of them.
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(queue.admit());
    // answer_after(n) waits until the n-th dialog is the only one open, so the four dialogs are
    // answered one by one in order.
    for (int shown = 1; shown <= 4; ++shown)
        person.answer_after(shown);
    queue.wait_idle();

    // A peak of 1 proves the dialogs never overlapped.
    EXPECT_EQ(person.most_showing(), 1);
    EXPECT_EQ(person.save_names_offered.size(), 4u);
    EXPECT_EQ(*start.started, 1) << "one thread for the whole queue";
    // All 50 refusals together gave one error box and one log line naming the bound of 4.
    ASSERT_EQ(person.messages.size(), 1u);
    EXPECT_EQ(person.messages[0].second, k_save_error_text);
    EXPECT_EQ(said, std::vector<std::string>{
                        "downloads refused: 4 are in transfer or waiting for the save dialog"});
    EXPECT_EQ(queue.open(), 0u);
    EXPECT_TRUE(fs::is_empty(f.staging()));
    // Room again once the dialogs are answered.
    EXPECT_TRUE(queue.admit());
}

TEST(SaveQueue, ErrorsCloseTogetherShowOneBoxAndALaterBurstItsOwn) {
    StagedFixture f;
    auto now = DownloadClock::now();
    // The clock is the local now, moved by hand; with a bound of 1, each later admit succeeds only
    // if the previous download released its slot.
    SaveQueue queue(f.host, {.max_open = 1, .now = [&] { return now; }, .say = [](auto) {}});
    ASSERT_TRUE(queue.admit());
    // ASSERT works inside this lambda because it returns void.
    auto failing = [&] {
        ASSERT_TRUE(queue.admit());
        queue.finish(f.stage("http://shop/cut", "cut.bin", "half"), false, std::nullopt);
        queue.wait_idle();
    };
    // A failed transfer with no staged file handed back: the first error, one box.
    queue.finish(f.stage("http://shop/cut", "cut.bin", "half"), false, std::nullopt);
    queue.wait_idle();
    EXPECT_EQ(f.host.messages.size(), 1u);
    // Every 2 s, longer than any box stays open here: one burst all the same.
    for (int i = 0; i < 5; ++i) {
        now += std::chrono::seconds(2);
        failing();
    }
    EXPECT_EQ(f.host.messages.size(), 1u);
    // One second past the burst gap since the last error, so the message count goes from 1 to 2.
    now += k_download_error_burst_gap + std::chrono::seconds(1);
    failing();
    EXPECT_EQ(f.host.messages.size(), 2u);
    EXPECT_TRUE(fs::is_empty(f.staging()));
}

TEST(SaveQueue, WithoutAThreadDropsTheDownloadCleanlyAndSaysSo) {
    StagedFixture f;
    CountingStart start;
    *start.refuse = true;
    std::vector<std::string> said;
    // The queue uses default options apart from the thread starter and the log.
    SaveQueue queue(f.host, {.start_thread = start.function(),
                             .say = [&](std::string_view line) { said.emplace_back(line); }});
    ASSERT_TRUE(queue.admit());
    auto staged = f.stage("http://shop/r", "r.csv", "bytes");
    // With no thread, the download is dropped: the staged file is deleted, the slot is freed, no
    // dialog is shown, and exactly one log line carries the starter's error.
    queue.finish(staged, true, staged.staged_path);
    queue.wait_idle();
    EXPECT_FALSE(fs::exists(staged.staged_path));
    EXPECT_EQ(queue.open(), 0u);
    EXPECT_TRUE(f.host.save_names_offered.empty());
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("no thread could be started"), std::string::npos) << said[0];
    // Threads come back: so does the queue.
    *start.refuse = false;
    ASSERT_TRUE(queue.admit());
    staged = f.stage("http://shop/r", "r.csv", "bytes");
    // Set only for the second round, so the file is expected at r.csv.
    f.host.save_answer = f.target / "r.csv";
    queue.finish(staged, true, staged.staged_path);
    queue.wait_idle();
    EXPECT_EQ(test::read_file(f.target / "r.csv"), "bytes");
}

TEST(SaveJob, OpensTheDialogInTheUserDownloadFolderElseHome) {
    StagedFixture f;
    fs::path downloads = f.home.home() / "Exports";
    // The code under test expands "$HOME", as the expected path home()/Exports shows.
    test::write_file(f.home.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Exports\"\n");
    // The true pass runs first, so the false pass removes the folder the first pass made and the
    // dialog falls back to home.
    for (bool exists : {true, false}) {
        if (exists)
            fs::create_directories(downloads);
        else
            fs::remove_all(downloads);
        auto staged = f.stage("http://shop/r", "r.csv", "new");
        // Called directly, without a queue; back() is the folder offered by this pass.
        run_save_job(f.host, staged.suggested_name, staged.staged_path);
        ASSERT_FALSE(f.host.save_folders_offered.empty());
        EXPECT_EQ(f.host.save_folders_offered.back(), exists ? downloads : f.home.home());
    }
}

// An existing file chosen in the dialog is replaced with no error box, unlike publish_download,
// which never replaces an entry.
TEST(SaveJob, AnsweringAnExistingFileReplacesIt) {
    StagedFixture f;
    auto staged = f.stage("http://shop/r", "r.csv", "new");
    test::write_file(f.target / "r.csv", "old");
    f.host.save_answer = f.target / "r.csv";
    run_save_job(f.host, staged.suggested_name, staged.staged_path);
    EXPECT_EQ(test::read_file(f.target / "r.csv"), "new");
    EXPECT_TRUE(f.host.messages.empty());
}

// On one file system the rename replaces the target, and no partial or staged file stays.
TEST(MoveDownload, OnOneFileSystemRenamesAndReplaces) {
    TempDir dir;
    test::write_file(dir / "staged", "whole file");
    test::write_file(dir / "target", "older file");
    ASSERT_TRUE(move_download(dir / "staged", dir / "target").ok());
    EXPECT_EQ(test::read_file(dir / "target"), "whole file");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(MoveDownload, AcrossFileSystemsCopiesThroughAPartialFile) {
    OtherFileSystemDir other;
    if (!other.available())
        GTEST_SKIP() << "no second file system at /dev/shm";
    TempDir dir;
    // 3 << 20 is 3,145,728 bytes (3 MiB).
    std::string content(3 << 20, 'x');
    test::write_file(dir / "staged", content);
    test::write_file(other.path() / "report.csv", "older file");
    std::vector<fs::path> copies;
    // Only copy is overridden, to record where it writes; the other steps keep their defaults.
    MoveSteps watched;
    watched.copy = [&](const fs::path& from, const fs::path& to) {
        copies.push_back(to);
        return copy_to_new_file(from, to);
    };

    ASSERT_TRUE(move_download(dir / "staged", other.path() / "report.csv", watched).ok());

    // Exactly one copy, into the target name plus ".partial", which is then renamed onto the
    // existing report.csv.
    EXPECT_EQ(copies, std::vector<fs::path>{other.path() / "report.csv.partial"});
    EXPECT_EQ(test::read_file(other.path() / "report.csv"), content);
    EXPECT_EQ(names_in(other.path()), std::vector<std::string>{"report.csv"});
    // The staged file is removed once the move succeeds.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Every step after the first rename failing in turn: whatever happens, no partial file stays.
TEST(MoveDownload, NoPartialFileSurvivesAFailureAtAnyStep) {
    struct Case {
        const char* what;
        // For 1, the condition below equals renames == 1, so only the first rename fails.
        int fail_rename_call; // 1 = the first rename, 2 = the partial's; 0 = none
        bool fail_copy_midway;
        bool fail_remove_source;
        bool target_whole;
    };
    // "copy fails" leaves no target. "rename of the partial fails" leaves no target and the
    // partial must go. "source not deletable" leaves a whole target, yet the move still reports
    // failure.
    const Case cases[] = {
        {"copy fails", 1, true, false, false},
        {"rename of the partial fails", 2, false, false, false},
        {"source not deletable", 1, false, true, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        test::write_file(dir / "staged", "whole file");
        fs::create_directory(dir / "out");
        int renames = 0;
        MoveSteps steps;
        steps.rename = [&](const fs::path& from, const fs::path& to) -> Result<void> {
            ++renames;
            // The first rename always fails: this is the move onto another file system.
            if (renames == 1 || renames == c.fail_rename_call)
                return Error{"Invalid cross-device link (os error 18)"};
            return rename_replacing(from, to);
        };
        steps.copy = [&](const fs::path& from, const fs::path& to) -> Result<void> {
            if (!c.fail_copy_midway)
                return copy_to_new_file(from, to);
            // A real copy from a source that fails to read once the partial exists.
            return copy_to_new_file(dir.path(), to);
        };
        // Only the staged source is refused, so removing the partial still succeeds.
        steps.remove = [&](const fs::path& path) -> Result<void> {
            if (c.fail_remove_source && path == dir / "staged")
                return Error{"Operation not permitted (os error 1)"};
            return remove_file(path);
        };

        auto moved = move_download(dir / "staged", dir / "out" / "report.csv", steps);

        // Every row fails, and the staged file survives in every row, even when the target is
        // already whole.
        EXPECT_FALSE(moved.ok()) << c.what;
        EXPECT_FALSE(any_partial_in(dir / "out")) << c.what;
        EXPECT_EQ(fs::exists(dir / "out" / "report.csv"), c.target_whole) << c.what;
        if (c.target_whole) {
            EXPECT_EQ(test::read_file(dir / "out" / "report.csv"), "whole file");
        }
        EXPECT_TRUE(fs::exists(dir / "staged")) << c.what;
    }
}

// The target is a non-empty folder: the move fails, the folder and its contents are unchanged, no
// partial appears, and the source stays.
TEST(MoveDownload, ATargetThatIsAFolderFailsWithoutLeavingAPartialFile) {
    TempDir dir;
    test::write_file(dir / "staged", "whole file");
    test::write_file(dir / "taken" / "inside", "kept");
    EXPECT_FALSE(move_download(dir / "staged", dir / "taken").ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"staged", "taken"}));
    EXPECT_EQ(test::read_file(dir / "taken" / "inside"), "kept");
}

// Anything already at the target makes the copy fail, whether it is a file, a live link or a
// dangling link; links are not followed, so "elsewhere" keeps its bytes and "nowhere" is not
// created.
TEST(CopyToNewFile, NeverTouchesWhatStandsAtTheTarget) {
    TempDir dir;
    test::write_file(dir / "source", "new bytes");
    test::write_file(dir / "existing.partial", "the user's own");
    test::write_file(dir / "elsewhere", "link target");
    fs::create_symlink(dir / "elsewhere", dir / "link.partial");
    fs::create_symlink(dir / "nowhere", dir / "dangling.partial");

    EXPECT_FALSE(copy_to_new_file(dir / "source", dir / "existing.partial").ok());
    EXPECT_FALSE(copy_to_new_file(dir / "source", dir / "link.partial").ok());
    EXPECT_FALSE(copy_to_new_file(dir / "source", dir / "dangling.partial").ok());

    EXPECT_EQ(test::read_file(dir / "existing.partial"), "the user's own");
    EXPECT_EQ(test::read_file(dir / "elsewhere"), "link target");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.partial"));
}

// 0 leaves the name unchanged; otherwise " (n)" goes before the last extension only, and a name
// with no extension or only a leading dot gets it at the end.
TEST(NumberedDownloadName, PutsTheNumberBeforeTheExtension) {
    EXPECT_EQ(numbered_download_name("report.csv", 0), "report.csv");
    EXPECT_EQ(numbered_download_name("report.csv", 1), "report (1).csv");
    EXPECT_EQ(numbered_download_name("archive.tar.gz", 2), "archive.tar (2).gz");
    EXPECT_EQ(numbered_download_name("README", 3), "README (3)");
    EXPECT_EQ(numbered_download_name(".profile", 1), ".profile (1)");
}

// Worked numbers with a 255-byte limit: 300 a plus ".csv" is cut to 251+4. With 12, " (12)" takes
// 5 bytes, leaving 246. 251 b plus ".csv" fits exactly, and " (1)" (4 bytes) cuts it to 247. For
// the umlauts, 251 bytes of room is odd, so 250 are kept. "x." plus 300 bytes keeps 253 after the
// "x.", and "." plus 250 plus " (1)" is 255.
TEST(NumberedDownloadName, CutsALongNameBeforeItsExtensionAtAWholeCharacter) {
    const std::string long_stem(300, 'a');
    const std::string umlauts = [] {
        std::string text;
        for (int i = 0; i < 150; ++i)
            text += "\xc3\xbc"; // ü, two bytes
        return text;
    }();
    struct Case {
        std::string name;
        unsigned number;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"report.csv", 0, 255, "report.csv"},
        {long_stem + ".csv", 0, 255, std::string(251, 'a') + ".csv"},
        {long_stem + ".csv", 12, 255, std::string(246, 'a') + " (12).csv"},
        {std::string(251, 'b') + ".csv", 0, 255, std::string(251, 'b') + ".csv"},
        {std::string(251, 'b') + ".csv", 1, 255, std::string(247, 'b') + " (1).csv"},
        // An odd byte count would split the last ü: the whole character goes.
        {umlauts + ".pdf", 0, 255, umlauts.substr(0, 250) + ".pdf"},
        // An "extension" as long as the name is no extension.
        {"x." + long_stem, 0, 255, "x." + std::string(253, 'a')},
        {"." + long_stem, 1, 255, "." + std::string(250, 'a') + " (1)"},
    };
    for (const Case& c : cases) {
        std::string got = numbered_download_name(c.name, c.number, c.max);
        EXPECT_EQ(got, c.expected) << c.name.size() << " bytes, number " << c.number;
        // The limit holds in every row.
        EXPECT_LE(got.size(), c.max);
    }
}

TEST(StageDownload, ALongNameIsOfferedCutAndStagedUnderTheNumber) {
    IsolatedHome home;
    // 253 + 4 = 257 bytes; the staged file is named by its number, so writing it works even though
    // the name is too long.
    std::string name = std::string(253, 'r') + ".csv"; // 257 bytes: over every common limit
    auto staged = stage_download(admin(), "http://shop/long", name);
    ASSERT_TRUE(staged.ok());
    // Cut to 255 bytes, before the extension.
    EXPECT_EQ(staged.value().suggested_name, std::string(251, 'r') + ".csv");
    test::write_file(staged.value().staged_path, "whole");
    EXPECT_EQ(test::read_file(staged.value().staged_path), "whole");
}

TEST(StageDownload, ALinkAtTheStagingFolderIsReplacedNeverFollowed) {
    IsolatedHome home;
    TempDir elsewhere;
    fs::path victim = elsewhere / "victim";
    fs::create_directory(victim);
    // The victim gets group and others read bits, so a later check can show its permissions were
    // never changed through the link.
    fs::permissions(victim, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::path staging = home.data() / "com.velm.admin" / "downloads-tmp";
    // The parent must exist before a link can be made at the staging path.
    fs::create_directories(staging.parent_path());
    for (const fs::path& target : {victim, elsewhere / "missing"}) {
        // remove_all on a link removes the link itself, so each pass starts with only the new link
        // in place.
        fs::remove_all(staging);
        fs::create_directory_symlink(target, staging);
        // Both a link to an existing folder and a dangling link are replaced by a real owner-only
        // folder; the victim stays empty with its bits intact, and "missing" is not created.
        auto staged = stage_download(admin(), "http://shop/r", "r.csv");
        ASSERT_TRUE(staged.ok()) << target;
        EXPECT_FALSE(fs::is_symlink(staging));
        EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_all);
        EXPECT_EQ(staged.value().staged_path.parent_path(), staging);
    }
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::others_read, fs::perms::others_read);
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));

    // Emptying at start removes the link alone, not what it points at.
    test::write_file(victim / "theirs.txt", "kept");
    fs::remove_all(staging);
    fs::create_directory_symlink(victim, staging);
    clean_download_staging(admin());
    // symlink_status makes this check the link itself, so even a dangling link left behind would
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_EQ(test::read_file(victim / "theirs.txt"), "kept");
}

TEST(LandDownload, GoesToTheDownloadFolderOrSaysWhereItWentWhenTheFolderIsALinkToNothing) {
    IsolatedHome home;
    TempDir dir;
    std::vector<std::string> said;
    auto say = [&](std::string_view line) { said.emplace_back(line); };

    test::write_file(dir / "staged", "first");
    // With a plain Downloads folder, the file lands there under its own name and nothing is
    // logged.
    auto landed = land_download(admin(), dir / "staged", "report.csv", say);
    ASSERT_TRUE(landed.ok());
    EXPECT_EQ(landed.value(), home.home() / "Downloads" / "report.csv");
    EXPECT_TRUE(said.empty());

    // The first landing left a real folder holding report.csv; it is swapped for a link to a path
    // that does not exist.
    fs::remove_all(home.home() / "Downloads");
    fs::create_directory_symlink(home.root() / "unplugged-drive", home.home() / "Downloads");
    test::write_file(dir / "staged", "second");
    // The fallback is the app's own downloads folder under the data folder; the link's target is
    // not created; one log line names the folder, its link target and where the file went; the
    // staged file is moved.
    landed = land_download(admin(), dir / "staged", "report.csv", say);
    ASSERT_TRUE(landed.ok());
    fs::path kept = home.data() / "com.velm.admin" / "downloads" / "report.csv";
    EXPECT_EQ(landed.value(), kept);
    EXPECT_EQ(test::read_file(kept), "second");
    EXPECT_FALSE(fs::exists(home.root() / "unplugged-drive"));
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], "the download folder " + (home.home() / "Downloads").string() +
                           " cannot be used (it is a link to " +
                           (home.root() / "unplugged-drive").string() +
                           ", which does not exist); report.csv was saved as " + kept.string());
    EXPECT_FALSE(fs::exists(dir / "staged"));
}

TEST(MoveDownload, APartialFileForALongNameStaysWithinTheNameLimit) {
    OtherFileSystemDir other;
    if (!other.available())
        GTEST_SKIP() << "no second file system at /dev/shm";
    TempDir dir;
    test::write_file(dir / "staged", "whole file");
    // 250 + 4 = 254 bytes; adding ".partial" (8 bytes) would make 262, over 255.
    std::string name = std::string(250, 'n') + ".csv"; // 254 bytes: ".partial" does not fit
    std::vector<fs::path> copies;
    MoveSteps watched;
    watched.copy = [&](const fs::path& from, const fs::path& to) {
        copies.push_back(to);
        return copy_to_new_file(from, to);
    };
    ASSERT_TRUE(move_download(dir / "staged", other.path() / name, watched).ok());
    ASSERT_EQ(copies.size(), 1u);
    // The partial's name is cut to stay within 255 bytes while still ending in ".csv.partial", and
    // the final file keeps the full 254-byte name.
    EXPECT_LE(copies[0].filename().string().size(), 255u);
    EXPECT_TRUE(copies[0].filename().string().ends_with(".csv.partial"));
    EXPECT_EQ(test::read_file(other.path() / name), "whole file");
    EXPECT_EQ(names_in(other.path()), std::vector<std::string>{name});
}

TEST(PublishDownload, NeverReplacesFollowsOrRemovesAnExistingEntry) {
    TempDir dir;
    fs::path folder = dir / "Downloads";
    test::write_file(folder / "file.txt", "the user's file");
    test::write_file(folder / "readonly.txt", "read only");
    // Read-only for the owner, yet the entry must still be left as it is.
    fs::permissions(folder / "readonly.txt", fs::perms::owner_read);
    fs::create_directory(folder / "empty");
    test::write_file(dir / "secret", "outside");
    fs::create_symlink(dir / "secret", folder / "link");
    fs::create_symlink(dir / "missing", folder / "dangling");

    // Each kind of existing entry (file, read-only file, empty folder, live link, dangling link)
    // pushes the download to the " (1)" name, for example "file (1).txt" or "empty (1)".
    for (const char* name : {"file.txt", "readonly.txt", "empty", "link", "dangling"}) {
        test::write_file(dir / "staged", std::string("page bytes for ") + name);
        auto placed = publish_download(dir / "staged", folder, name);
        ASSERT_TRUE(placed.ok()) << name;
        EXPECT_EQ(placed.value(), folder / numbered_download_name(name, 1));
        EXPECT_EQ(test::read_file(placed.value()), std::string("page bytes for ") + name);
        // The staged file is consumed on each publish.
        EXPECT_FALSE(fs::exists(dir / "staged"));
    }
    EXPECT_EQ(test::read_file(folder / "file.txt"), "the user's file");
    EXPECT_EQ(test::read_file(folder / "readonly.txt"), "read only");
    EXPECT_TRUE(fs::is_directory(folder / "empty") && fs::is_empty(folder / "empty"));
    EXPECT_EQ(fs::read_symlink(folder / "link"), dir / "secret");
    EXPECT_EQ(test::read_file(dir / "secret"), "outside");
    EXPECT_EQ(fs::read_symlink(folder / "dangling"), dir / "missing");
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PublishDownload, CountsUpAndCopiesAcrossFileSystemsWithoutAPartialLeft) {
    OtherFileSystemDir other;
    TempDir dir;
    std::vector<fs::path> folders{dir / "same"};
    if (other.available())
        folders.push_back(other.path());
    for (const fs::path& folder : folders) {
        fs::create_directories(folder);
        // Three publishes under one name take report.csv, then " (1)", then " (2)", on the same
        // file system and, where one exists, on another; names_in shows no partial left.
        for (int i = 0; i < 3; ++i) {
            test::write_file(dir / "staged", "copy " + std::to_string(i));
            ASSERT_TRUE(publish_download(dir / "staged", folder, "report.csv").ok());
        }
        EXPECT_EQ(names_in(folder),
                  (std::vector<std::string>{"report (1).csv", "report (2).csv", "report.csv"}))
            << folder;
        // The third copy (i = 2) got " (2)".
        EXPECT_EQ(test::read_file(folder / "report (2).csv"), "copy 2");
        EXPECT_FALSE(fs::exists(dir / "staged"));
    }
}

TEST(PublishDownload, AFailureLeavesNothingInTheFolderOrTheStaging) {
    TempDir dir;
    test::write_file(dir / "staged", "bytes");
    // The folder is missing: the publish fails, and the staged file is removed as well, leaving
    // dir empty.
    EXPECT_FALSE(publish_download(dir / "staged", dir / "no-such-folder", "a.txt").ok());
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

TEST(DefaultDownloadDir, IsTheUserDownloadFolderAndNeverHomeItself) {
    IsolatedHome home;
    // With no configuration, home/Downloads is returned and created.
    EXPECT_EQ(default_download_dir().value(), home.home() / "Downloads");
    EXPECT_TRUE(fs::is_directory(home.home() / "Downloads"));

    // A user-dirs entry naming another folder is used and created.
    test::write_file(home.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    EXPECT_EQ(default_download_dir().value(), home.home() / "Fetched");
    EXPECT_TRUE(fs::is_directory(home.home() / "Fetched"));

    // "$HOME/" and "$HOME/." name home itself and fall back to home/Downloads.
    test::write_file(home.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n");
    EXPECT_EQ(default_download_dir().value(), home.home() / "Downloads");

    test::write_file(home.config() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/.\"\n");
    EXPECT_EQ(default_download_dir().value(), home.home() / "Downloads");

    fs::create_directory_symlink(home.home(), home.root() / "home-link");
    // Home spelled with a trailing slash, with "." or "sub/..", or through a link, is still
    // rejected and gives home/Downloads.
    for (const fs::path& spelling : {home.home() / "", home.home() / ".",
                                     home.home() / "sub" / "..", home.root() / "home-link"}) {
        // Restored at the end of each pass.
        ScopedEnv forced("XDG_DOWNLOAD_DIR", spelling.string());
        EXPECT_EQ(default_download_dir().value(), home.home() / "Downloads") << spelling;
    }

    // The variable is set while the file still says "$HOME/.", and the other folder it names is
    // returned, so the variable takes precedence over the file.
    ScopedEnv forced("XDG_DOWNLOAD_DIR", (home.root() / "dl").string());
    EXPECT_EQ(default_download_dir().value(), home.root() / "dl");
}

} // namespace
} // namespace velm
