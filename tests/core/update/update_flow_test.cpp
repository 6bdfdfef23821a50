// The update flow over a fake host and a scripted facility: boxes, progress window, busy flag.
#include "core/update/update_flow.h"
#include "tests/core/fake_host.h"
#include "tests/core/process_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velm {
namespace {

using test::FakeHost;

// The tests use the progress window's label to find, inspect or close that window.
constexpr std::string_view k_label = k_update_progress_label;

// One scripted download step: the fake clock advances first, then length and total go to the
// flow's chunk callback exactly as given.
struct Chunk {
    std::uint64_t length;
    std::optional<std::uint64_t> total;
    std::chrono::milliseconds advance; // the fake clock moves this much before the chunk
};

// What the scripted facility does and what it saw.
struct Script {
    // The default is a successful check with no offer, which the flow reports as up to date.
    Result<std::optional<UpdateOffer>> check = std::optional<UpdateOffer>{};
    bool fail_creation = false;
    std::vector<Chunk> chunks;
    bool install_succeeds = false;
    bool replaceable = true;               // false: a package-managed install
    std::function<void()> during_download; // after the first chunk
    // Runs inside check() before its result returns, so a test can hold the flow in the middle of
    // the check.
    std::function<void()> during_check;

    // These are atomics because the flow started by check_for_updates runs off the test thread:
    // the test goes on while check() is blocked.
    std::atomic<int> checks{0};
    std::atomic<int> downloads{0};
    // Records whether the setup handed to the factory carried a before_exit hook.
    bool had_before_exit = false;
    // The offset from a zero epoch that the flow's clock returns; only chunk advances move it.
    std::chrono::milliseconds clock{0};
};

// Plays a Script back. check returns the scripted result. download feeds the chunks and then
// either returns an error or, on success, calls before_exit when it is set and then exit_shell.
class ScriptedFacility : public UpdateFacility {
public:
    ScriptedFacility(Script& script, UpdateFacilitySetup setup)
        : m_script(script), m_setup(std::move(setup)) {}

    Result<std::optional<UpdateOffer>> check() override {
        ++m_script.checks;
        if (m_script.during_check)
            m_script.during_check();
        return m_script.check;
    }
    bool can_replace_installation() override { return m_script.replaceable; }
    Result<void> download_and_install(const UpdateOffer&,
                                      const UpdateChunkCallback& on_chunk) override {
        ++m_script.downloads;
        // Marks the first chunk, so during_download runs exactly once, right after the flow has
        // seen its first progress.
        bool first = true;
        for (const Chunk& c : m_script.chunks) {
            m_script.clock += c.advance;
            on_chunk(c.length, c.total);
            if (first && m_script.during_download)
                m_script.during_download();
            first = false;
        }
        // A failed install returns before exit_shell, so the flow goes on to its failure box and
        // quit_called stays false.
        if (!m_script.install_succeeds)
            return Error{"signature invalid"};
        if (m_setup.before_exit)
            m_setup.before_exit();
        m_setup.exit_shell();
        return {};
    }

private:
    Script& m_script;
    UpdateFacilitySetup m_setup;
};

// The factory records the setup and fails on demand; the clock reads the script's offset, so the
// chunks' advance values alone drive progress timing.
UpdateFlowOptions options_for(Script& script) {
    return UpdateFlowOptions{
        .make_facility =
            [&script](UpdateFacilitySetup setup) -> Result<std::unique_ptr<UpdateFacility>> {
            // Recorded before the failure check, so even a failed creation reports whether
            // before_exit was offered.
            script.had_before_exit = static_cast<bool>(setup.before_exit);
            if (script.fail_creation)
                return Error{"no key"};
            return std::unique_ptr<UpdateFacility>(
                std::make_unique<ScriptedFacility>(script, std::move(setup)));
        },
        .clock = [&script] { return ProgressClock::time_point{} + script.clock; },
    };
}

// Every offer shares an https url and a non-empty signature, so it passes the answer checks and
// only the version varies.
UpdateOffer offer(std::string version) {
    return UpdateOffer{.version = std::move(version),
                       .notes = {},
                       .pub_date = {},
                       .url = "https://u/p",
                       .signature = "S"};
}

// Records, at each box, whether the progress window was still there.
class RecordingHost : public FakeHost {
public:
    // Only boxes shown through message_box_over are recorded. The test below sees one entry for
    // two messages, so the offer question takes another path.
    void message_box_over(std::string_view parent, MessageKind kind,
                          std::string_view text) override {
        window_at_box.push_back(has_window(k_label));
        FakeHost::message_box_over(parent, kind, text);
    }
    std::vector<bool> window_at_box;
};

// Both texts are pinned exactly, including the "\r\n" after the first line and the "\n\n" before
// the last sentence of the offer.
TEST(UpdateFlow, TextsOfTheBoxes) {
    EXPECT_EQ(up_to_date_text("2.0.0"), "You're up to date. (v2.0.0)");
    EXPECT_EQ(update_offer_text("2.1.0", "2.0.0"),
              "Update available: v2.1.0\r\nInstalled: v2.0.0\n\nThe app will close, install, and "
              "reopen itself. If it does not reopen on its own, start it again.");
}

// Every case ends after the check. Being up to date gives an Info box; a check error and a failed
// facility creation give the same Warning text. None of them opens a window, downloads or quits.
TEST(UpdateFlow, EachCheckOutcomeEndsInItsOwnBox) {
    struct Case {
        Result<std::optional<UpdateOffer>> check;
        bool fail_creation;
        MessageKind kind;
        std::string text;
    };
    const Case cases[] = {
        {std::optional<UpdateOffer>{}, false, MessageKind::Info, "You're up to date. (v2.0.0)"},
        {Error{"status 500"}, false, MessageKind::Warning, std::string(k_update_failed_check_text)},
        {std::optional<UpdateOffer>{}, true, MessageKind::Warning,
         std::string(k_update_failed_check_text)},
    };
    for (const Case& c : cases) {
        Script script;
        script.check = c.check;
        script.fail_creation = c.fail_creation;
        FakeHost host;
        run_update_flow(host, Role::Tv, Supervisor{}, options_for(script));
        ASSERT_EQ(host.messages.size(), 1u) << c.text;
        EXPECT_EQ(host.messages[0].first, c.kind);
        EXPECT_EQ(host.messages[0].second, c.text);
        EXPECT_TRUE(host.windows.empty());
        EXPECT_EQ(script.downloads, 0);
        EXPECT_FALSE(host.quit_called);
    }
}

// Chosen from the TV window's menu, the question, the progress window and the failure box are
// that window's dialogs, not the admin window's; from elsewhere they are the main window's.
TEST(UpdateFlow, EveryDialogBelongsToTheWindowWhoseMenuStartedIt) {
    // Records each created window's parent, or "(none)" when it has none, so the test can tell who
    // owns the progress window.
    class ParentsHost : public FakeHost {
    public:
        Result<void> create_window(const WindowOptions& options) override {
            window_parents.push_back(options.parent.value_or("(none)"));
            return FakeHost::create_window(options);
        }
        std::vector<std::string> window_parents;
    };
    // An empty parent leaves parent_window unset, and the expected owner is then "main". The
    // answer is Confirmed and the install fails, so there is the question, one progress window and
    // the failure box, all over the same owner.
    for (const char* parent : {"tv", ""}) {
        Script script;
        script.check = std::optional<UpdateOffer>{offer("2.1.0")};
        script.chunks = {{100, 200, std::chrono::milliseconds(0)}};
        ParentsHost host;
        host.answer = MessageChoice::Confirmed;
        UpdateFlowOptions options = options_for(script);
        std::string expected = *parent ? parent : "main";
        if (*parent)
            options.parent_window = parent;
        run_update_flow(host, Role::Admin, Supervisor{}, options);
        EXPECT_EQ(host.message_parents, (std::vector<std::string>{expected, expected})) << parent;
        EXPECT_EQ(host.window_parents, std::vector<std::string>{expected}) << parent;
        ASSERT_EQ(host.messages.size(), 2u);
        EXPECT_EQ(host.messages[1].second, k_update_failed_install_text);
    }
}

// Declining ends the flow after the offer question: one box, whose two buttons read "Install now"
// and "Later".
TEST(UpdateFlow, LaterDownloadsNothingAndOpensNoWindow) {
    Script script;
    script.check = std::optional<UpdateOffer>{offer("2.1.0")};
    FakeHost host;
    host.answer = MessageChoice::Declined;
    run_update_flow(host, Role::Client, Supervisor{}, options_for(script));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].second, update_offer_text("2.1.0", "2.0.0"));
    ASSERT_EQ(host.ask_labels.size(), 1u);
    EXPECT_EQ(host.ask_labels[0], std::make_pair(std::string("Install now"), std::string("Later")));
    EXPECT_EQ(script.downloads, 0);
    EXPECT_TRUE(host.windows.empty());
}

// Where the package manager keeps the installation, the news comes in one box and nothing is
// asked, downloaded or opened; with nothing newer it is the usual up-to-date box.
TEST(UpdateFlow, APackageManagedInstallIsToldOfTheNewVersionAndDownloadsNothing) {
    // A replaceable value of false models a package-managed install. The Confirmed answer is never
    // consulted, because nothing is asked.
    Script script;
    script.check = std::optional<UpdateOffer>{offer("2.1.0")};
    script.replaceable = false;
    FakeHost host;
    host.answer = MessageChoice::Confirmed;
    run_update_flow(host, Role::Admin, Supervisor{}, options_for(script));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].first, MessageKind::Info);
    EXPECT_EQ(host.messages[0].second,
              "Update available: v2.1.0\r\nInstalled: v2.0.0\n\nThis installation is updated "
              "through the system's package manager.");
    EXPECT_TRUE(host.ask_labels.empty());
    EXPECT_EQ(script.downloads, 0);
    EXPECT_TRUE(host.windows.empty());
    EXPECT_FALSE(host.quit_called);

    // The check here returns no offer, so the usual up-to-date box appears whatever replaceable
    // says.
    Script current;
    current.replaceable = false;
    FakeHost up_to_date;
    run_update_flow(up_to_date, Role::Client, Supervisor{}, options_for(current));
    ASSERT_EQ(up_to_date.messages.size(), 1u);
    EXPECT_EQ(up_to_date.messages[0].second, "You're up to date. (v2.0.0)");
}

// A version is quoted only when it reads like "2.1.0"; the four unreadable ones fall back to the
// text that names no new version, and the installed version is still named.
TEST(UpdateFlow, TheFailedUpdateTextNamesOnlyAVersion) {
    EXPECT_EQ(update_not_installed_text("2.1.0", "2.0.0"),
              "The update to v2.1.0 could not be installed. Version v2.0.0 was started again. "
              "Contact Velm support.");
    for (const char* unreadable : {"", "2.1", "<b>2.1.0</b>", "2.1.0\nInstall"})
        EXPECT_EQ(update_not_installed_text(unreadable, "2.0.0"),
                  "The update could not be installed. Version v2.0.0 was started again. Contact "
                  "Velm support.")
            << unreadable;
}

// during_download captures the window's options and menu while the window is open after the first
// chunk. window_at_box holding a single false shows that the Error box came only after the window
// had closed.
TEST(UpdateFlow, AFailedDownloadClosesTheProgressWindowBeforeTheErrorBox) {
    Script script;
    script.check = std::optional<UpdateOffer>{offer("2.1.0")};
    script.chunks = {{1572864, 10485760, std::chrono::milliseconds(0)}};
    RecordingHost host;
    host.answer = MessageChoice::Confirmed;
    std::optional<WindowOptions> created;
    std::optional<Menu> menu;
    script.during_download = [&] {
        created = host.find(k_label)->options;
        menu = host.find(k_label)->menu;
    };
    run_update_flow(host, Role::Tv, Supervisor{}, options_for(script));

    ASSERT_TRUE(created);
    EXPECT_EQ(created->label, "update-progress");
    EXPECT_EQ(created->url, "velm://localhost/update-progress.html");
    EXPECT_EQ(created->title, "Downloading update\u2026");
    EXPECT_EQ(created->width, 360);
    EXPECT_EQ(created->height, 150);
    EXPECT_TRUE(created->centered);
    EXPECT_FALSE(created->resizable);
    EXPECT_FALSE(created->minimizable);
    EXPECT_TRUE(created->always_on_top);
    ASSERT_TRUE(menu);
    EXPECT_TRUE(menu->empty());

    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[1].first, MessageKind::Error);
    EXPECT_EQ(host.messages[1].second, k_update_failed_install_text);
    EXPECT_EQ(host.window_at_box, std::vector<bool>{false});
    EXPECT_FALSE(host.quit_called);
}

// Traced: chunks of 262144 bytes arrive at 0, 100, 200 and 300 ms. The first gives "0.2 MB
// downloaded". The chunks at 100 and 200 ms fall within 250 ms of that tick and are skipped. At
// 300 ms the 4 × 262144 = 1048576 bytes show as "1.0 MB".
TEST(UpdateFlow, ProgressScriptsFollowTheTickRule) {
    using std::chrono::milliseconds;
    Script script;
    script.check = std::optional<UpdateOffer>{offer("2.1.0")};
    script.install_succeeds = true;
    // Without a total: the first chunk, then only once 250 ms have passed.
    script.chunks = {{262144, std::nullopt, milliseconds(0)},
                     {262144, std::nullopt, milliseconds(100)},
                     {262144, std::nullopt, milliseconds(100)},
                     {262144, std::nullopt, milliseconds(100)}};
    FakeHost host;
    host.answer = MessageChoice::Confirmed;
    run_update_flow(host, Role::Client, Supervisor{}, options_for(script));
    // The window stays open on success: the shell is ending.
    ASSERT_TRUE(host.find(k_label));
    EXPECT_EQ(host.find(k_label)->scripts_run,
              (std::vector<std::string>{progress_script("0.2 MB downloaded"),
                                        progress_script("1.0 MB downloaded")}));
    // Success leaves only the offer box and ends with quit_called set.
    EXPECT_TRUE(host.messages.size() == 1u); // the offer only
    EXPECT_TRUE(host.quit_called);
}

// The progress window fails to open, yet the download still runs once and the failure box still
// follows.
TEST(UpdateFlow, WithoutAProgressWindowTheDownloadGoesOn) {
    Script script;
    script.check = std::optional<UpdateOffer>{offer("2.1.0")};
    script.chunks = {{100, 200, std::chrono::milliseconds(0)},
                     {100, 200, std::chrono::milliseconds(0)}};
    RecordingHost host;
    host.answer = MessageChoice::Confirmed;
    host.fail_window_creation = true;
    run_update_flow(host, Role::Tv, Supervisor{}, options_for(script));
    EXPECT_EQ(script.downloads, 1);
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[1].second, k_update_failed_install_text);
}

// The window is closed after the first chunk; the second chunk is still delivered, the install
// completes, and no box but the offer appears.
TEST(UpdateFlow, AProgressWindowClosedByHandDoesNotStopTheDownload) {
    Script script;
    script.check = std::optional<UpdateOffer>{offer("2.1.0")};
    script.install_succeeds = true;
    script.chunks = {{10, 100, std::chrono::milliseconds(0)},
                     {50, 100, std::chrono::milliseconds(0)}};
    FakeHost host;
    host.answer = MessageChoice::Confirmed;
    script.during_download = [&] { (void)host.close_window(k_label); };
    run_update_flow(host, Role::Tv, Supervisor{}, options_for(script));
    EXPECT_TRUE(host.quit_called);
    EXPECT_EQ(host.messages.size(), 1u);
}

// With the default script the flow ends at the up-to-date box, but the factory is still called, so
// had_before_exit shows the hook is passed only for Admin.
TEST(UpdateFlow, OnlyTheAdminHandsTheSupervisorsStopToTheFacility) {
    for (Role role : {Role::Admin, Role::Client, Role::Tv}) {
        Script script;
        FakeHost host;
        run_update_flow(host, role, Supervisor{}, options_for(script));
        EXPECT_EQ(script.had_before_exit, role == Role::Admin);
    }
}

// during_check holds the first flow inside check() until release. The second click comes while
// update_flow_running() is true and starts nothing, so there is one check and one box.
TEST(UpdateFlow, TwoQuickClicksGiveOneCheckAndOneBox) {
    Script script;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    script.during_check = [&] {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
    };
    FakeHost host;
    check_for_updates(host, Role::Tv, Supervisor{}, options_for(script));
    ASSERT_TRUE(update_flow_running());
    check_for_updates(host, Role::Tv, Supervisor{}, options_for(script));
    {
        // release is set under the mutex before notify, so the waiting predicate cannot miss it.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // The running flag spans flows, so the test waits for it to clear before counting and before
    // the next click.
    ASSERT_TRUE(test::wait_until([] { return !update_flow_running(); }));
    EXPECT_EQ(script.checks, 1);
    EXPECT_EQ(host.messages.size(), 1u);

    // Once it ended, a new click starts a new flow.
    check_for_updates(host, Role::Tv, Supervisor{}, options_for(script));
    // release is still true, so this third click's check returns at once, bringing the count to
    // two.
    ASSERT_TRUE(test::wait_until([] { return !update_flow_running(); }));
    EXPECT_EQ(script.checks, 2);
}

} // namespace
} // namespace velm
