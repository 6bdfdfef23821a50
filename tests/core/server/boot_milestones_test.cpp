// Boot milestones: which lines are milestones, truncation, the 64-entry list, the tracker's
// window between two attempts and the JSON form.
#include "core/server/boot_milestones.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

const std::string k_two_byte = "\xC3\xA9"; // é

// Builds the expected value in field order step, state, error, detail; error and detail default to
// absent, so cases list only what they set.
BootMilestone milestone(std::string step, std::string state,
                        std::optional<std::string> error = std::nullopt,
                        std::optional<std::string> detail = std::nullopt) {
    return BootMilestone{std::move(step), std::move(state), std::move(error), std::move(detail)};
}

// Each line here is a milestone: a single top-level object whose "velm" key is the string "boot"
// and whose step and state are strings. Other keys and the white space around the object are
// ignored. The state may be any string. Error and detail are kept only when they are strings;
// null, numbers and objects leave them absent. A "step" inside a nested object does not count.
TEST(MilestoneParse, MarkedObjectsAreMilestones) {
    const struct {
        const char* name;
        std::string line;
        BootMilestone expected;
    } cases[] = {
        {"plain", R"({"velm":"boot","step":"listen","state":"ok"})", milestone("listen", "ok")},
        {"further keys ignored",
         R"({"t":1,"velm":"boot","step":"db-open","state":"start","x":[1]})",
         milestone("db-open", "start")},
        {"white space around", " \t{\"velm\" : \"boot\", \"step\":\"a\",\"state\":\"ok\"}\r ",
         milestone("a", "ok")},
        {"error and detail",
         R"({"velm":"boot","step":"migrate","state":"fail","error":"locked","detail":"3"})",
         milestone("migrate", "fail", "locked", "3")},
        {"null error", R"({"velm":"boot","step":"s","state":"fail","error":null})",
         milestone("s", "fail")},
        {"error not a string", R"({"velm":"boot","step":"s","state":"fail","error":42})",
         milestone("s", "fail")},
        {"detail an object", R"({"velm":"boot","step":"s","state":"ok","detail":{"n":3}})",
         milestone("s", "ok")},
        {"unknown state kept", R"({"velm":"boot","step":"s","state":"half-way"})",
         milestone("s", "half-way")},
        {"escapes decoded", R"({"velm":"boot","step":"caf\u00e9","state":"ok","detail":"a\"b"})",
         milestone("caf" + k_two_byte, "ok", std::nullopt, "a\"b")},
        {"nested marker ignored", R"({"velm":"boot","step":"s","state":"ok","inner":{"step":"x"}})",
         milestone("s", "ok")},
    };
    // ASSERT stops the whole test at the first line that fails to parse; the case name goes into
    // the message.
    for (const auto& c : cases) {
        auto parsed = parse_milestone(c.line);
        ASSERT_TRUE(parsed.has_value()) << c.name;
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

// Each of these lines yields no milestone: the marker is missing, different or not a string; step
// or state is missing, null or not a string; the text is not exactly one top-level object; or it
// holds invalid UTF-8.
TEST(MilestoneParse, EverythingElseIsOnlyLogged) {
    const std::pair<const char*, std::string> cases[] = {
        {"plain text", "Server listening on 4200"},
        {"empty", ""},
        {"no marker", R"({"step":"listen","state":"ok"})"},
        {"other marker", R"({"velm":"fake","step":"listen","state":"ok"})"},
        {"marker not a string", R"({"velm":true,"step":"listen","state":"ok"})"},
        {"state a number", R"({"velm":"boot","step":"listen","state":1})"},
        {"step missing", R"({"velm":"boot","state":"ok"})"},
        {"step null", R"({"velm":"boot","step":null,"state":"ok"})"},
        {"array", R"([{"velm":"boot","step":"listen","state":"ok"}])"},
        {"text after", R"({"velm":"boot","step":"listen","state":"ok"} trailing)"},
        {"two objects", R"({"velm":"boot","step":"a","state":"ok"}{"velm":"boot"})"},
        {"cut short", R"({"velm":"boot","step":"listen","state":"ok")"},
        {"marker only nested", R"({"x":{"velm":"boot","step":"listen","state":"ok"}})"},
        {"string value", R"("{\"velm\":\"boot\"}")"},
        {"invalid UTF-8 inside", "{\"velm\":\"boot\",\"step\":\"\xFF\",\"state\":\"ok\"}"},
    };
    for (const auto& [name, line] : cases)
        EXPECT_FALSE(parse_milestone(line).has_value()) << name;
}

// Step, error and detail are cut to 512 bytes, never inside a character; the state is never cut.
TEST(MilestoneParse, StepErrorAndDetailAreCutTo512BytesOnACharacterBoundary) {
    std::string ascii(600, 's');
    // 511 ASCII bytes, then a two-byte character straddling byte 512.
    std::string straddling = std::string(511, 'e') + k_two_byte + "tail";
    std::string long_state(600, 'z');
    // Built with nlohmann::json so that dump() gives a valid, escaped single line.
    nlohmann::json line = {{"velm", "boot"},
                           {"step", ascii},
                           {"state", long_state},
                           {"error", straddling},
                           {"detail", ascii}};
    auto parsed = parse_milestone(line.dump());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->step, std::string(512, 's'));
    // The two-byte character would fill bytes 512 and 513, so a cut at 512 would split it; the
    // whole character goes, leaving 511 bytes, and "tail" after it is lost too.
    EXPECT_EQ(parsed->error, std::string(511, 'e'));
    EXPECT_EQ(parsed->detail, std::string(512, 's'));
    EXPECT_EQ(parsed->state, long_state); // the state is taken whole

    // spawn_failed_milestone applies the same cut to the error text it is given.
    EXPECT_EQ(spawn_failed_milestone(straddling).error, std::string(511, 'e'));
}

// Each entry becomes an object with keys in the order step, state, error, detail; an absent error
// or detail is written as null, not left out.
TEST(MilestoneJson, KeysInOrderWithNullForWhatIsAbsent) {
    std::vector<BootMilestone> list = {spawn_succeeded_milestone(),
                                       milestone("migrate", "ok", std::nullopt, "3"),
                                       spawn_failed_milestone("no server launch plan")};
    EXPECT_EQ(milestones_json(list).dump(),
              R"([{"step":"spawn","state":"ok","error":null,"detail":null},)"
              R"({"step":"migrate","state":"ok","error":null,"detail":"3"},)"
              R"({"step":"spawn","state":"fail","error":"no server launch plan","detail":null}])");
    // An empty list gives an empty array.
    EXPECT_EQ(milestones_json({}).dump(), "[]");
}

TEST(MilestoneList, KeepsTheFirst64EntriesAndDropsLaterOnes) {
    MilestoneList list;
    list.record(spawn_succeeded_milestone());
    // 1 + 70 + 1 = 72 records in all. Only 64 are kept: "spawn" and step-0 through step-62;
    // step-63 onward and the "late" failure are dropped without any error.
    for (int i = 0; i < 70; ++i)
        list.record(milestone("step-" + std::to_string(i), "ok"));
    list.record(milestone("late", "fail", "too late"));
    auto entries = list.snapshot();
    ASSERT_EQ(entries.size(), 64u);
    EXPECT_EQ(entries.front().step, "spawn");
    EXPECT_EQ(entries.back().step, "step-62");
}

TEST(BootTracker, BetweenTwoFailedAttemptsTheLastFailureStandsInForTheEmptyList) {
    BootTracker tracker;
    // Before any attempt has begun there is nothing to show.
    EXPECT_TRUE(tracker.milestones().empty());

    // begin_attempt returns a handle to a fresh list for that attempt; the handle stays usable
    // after later attempts begin.
    auto first = tracker.begin_attempt();
    first->record(spawn_failed_milestone("No such file or directory (os error 2)"));
    // The new attempt's list is still empty, so milestones() shows the previous attempt's last
    // failure instead.
    auto second = tracker.begin_attempt();
    EXPECT_EQ(tracker.milestones(), std::vector<BootMilestone>{spawn_failed_milestone(
                                        "No such file or directory (os error 2)")});

    // Once the current attempt records anything, only its own list is shown and the held failure
    // no longer is.
    second->record(spawn_succeeded_milestone());
    EXPECT_EQ(tracker.milestones(), std::vector<BootMilestone>{spawn_succeeded_milestone()});
    // A reader of the earlier attempt still writes, but only into its own list.
    first->record(milestone("listen", "ok"));
    // Still 1: the first attempt's list is no longer the one milestones() reads.
    EXPECT_EQ(tracker.milestones().size(), 1u);
}

// last_failure is the last entry of the previous attempt whose state is exactly "fail", or absent
// when it has none.
TEST(BootTracker, KeepsOnlyTheLastFailOfThePreviousAttempt) {
    const struct {
        const char* name;
        std::vector<BootMilestone> previous;
        std::optional<BootMilestone> expected;
    } cases[] = {
        {"two fails, the later one kept",
         {spawn_succeeded_milestone(), milestone("db-open", "fail", "a"),
          milestone("migrate", "fail", "b"), milestone("listen", "ok")},
         milestone("migrate", "fail", "b")},
        {"no fail", {spawn_succeeded_milestone(), milestone("listen", "ok")}, std::nullopt},
        {"state must be exactly fail",
         {milestone("s", "FAIL"), milestone("t", "failed")},
         std::nullopt},
        {"empty attempt", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new tracker per case, so no attempt carries over between cases.
        BootTracker tracker;
        auto list = tracker.begin_attempt();
        for (const auto& m : c.previous)
            list->record(m);
        // The returned handle is discarded; beginning the attempt is what turns the filled list
        // into the previous one.
        tracker.begin_attempt();
        EXPECT_EQ(tracker.last_failure(), c.expected) << c.name;
        // The new attempt is empty, so milestones() is that failure alone, or empty when there is
        // none.
        std::vector<BootMilestone> shown;
        if (c.expected)
            shown.push_back(*c.expected);
        EXPECT_EQ(tracker.milestones(), shown) << c.name;
    }
}

} // namespace
} // namespace velm
