// The start record behind the report's service manager line: what counts as a restart, what is
// kept, and that a shell nobody manages writes nothing.
#include "core/shell/service_record.h"

#include "core/platform/known_folders.h"
#include "core/text/utc_time.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace velm {
namespace {

using Kind = ServiceRecordEntry::Kind;
using test::IsolatedHome;
using test::read_file;
using test::write_file;

// All entries are written as seconds before this fixed instant, so the cases do not depend on the
// clock.
constexpr std::int64_t k_now = 1788956039;

// Turns pairs of kind and seconds ago into absolute times. A negative ago places the entry in the
// future.
std::vector<ServiceRecordEntry> entries(std::initializer_list<std::pair<Kind, std::int64_t>> list) {
    std::vector<ServiceRecordEntry> out;
    for (auto [kind, ago] : list)
        out.push_back({kind, k_now - ago});
    return out;
}

// A start counts when the entry just before it is also a start and the start itself lies inside
// the window. The earlier start may lie outside: 4000 then 3599 ago counts one, while 7300 then
// 3700 counts none.
TEST(ServiceRecord, CountsStartsWithoutACleanEndBeforeThemWithinTheHour) {
    struct Case {
        const char* what;
        std::vector<ServiceRecordEntry> record;
        int restarts;
    };
    const Case cases[] = {
        {"first start ever", entries({{Kind::Start, 0}}), 0},
        {"crash, then back", entries({{Kind::Start, 100}, {Kind::Start, 90}}), 1},
        {"session ended cleanly, next login",
         entries({{Kind::Start, 200}, {Kind::End, 150}, {Kind::Start, 10}}), 0},
        {"crash loop of three",
         entries({{Kind::Start, 30}, {Kind::Start, 20}, {Kind::Start, 10}, {Kind::Start, 0}}), 3},
        {"restart over an hour ago is not counted",
         entries({{Kind::Start, 7300}, {Kind::Start, 3700}, {Kind::Start, 60}}), 1},
        {"start before the window still tells about the first one in it",
         entries({{Kind::Start, 4000}, {Kind::Start, 3599}}), 1},
        {"an entry from the future (clock set back) is outside the window",
         entries({{Kind::Start, 10}, {Kind::Start, -50}}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_restarts(c.record, k_now), c.restarts) << c.what;
}

// Adding a start drops 9000 and 8000, keeps 5000 as the one entry just before the hour, and then
// counts 100 and 0 as restarts.
TEST(ServiceRecord, KeepsTheHourAndOneEntryBeforeItAndNoMoreThanTheBound) {
    auto record =
        entries({{Kind::Start, 9000}, {Kind::End, 8000}, {Kind::Start, 5000}, {Kind::Start, 100}});
    add_service_record_entry(record, {Kind::Start, k_now});
    EXPECT_EQ(record, entries({{Kind::Start, 5000}, {Kind::Start, 100}, {Kind::Start, 0}}));
    EXPECT_EQ(count_restarts(record, k_now), 2);

    // All 2000 starts fall within the hour, so only k_service_record_entries limits the record.
    // The newest kept is k_now - 1, from i = 1999.
    std::vector<ServiceRecordEntry> loop;
    for (std::int64_t i = 0; i < 2000; ++i)
        add_service_record_entry(loop, {Kind::Start, k_now - 2000 + i});
    EXPECT_EQ(loop.size(), k_service_record_entries);
    EXPECT_EQ(loop.back().seconds, k_now - 1);
}

// Rejected lines are a negative number, trailing junk, an unknown word, a missing number, a value
// too large for the type, and an empty line. The last line needs no newline. Rendering ends every
// entry with one, and parsing that output gives back the same entries.
TEST(ServiceRecord, ParsingSkipsWhatIsNotAnEntryAndRoundTrips) {
    auto parsed = parse_service_record("start 10\nend 20\nstart -5\nstart 1x\nreboot 30\n"
                                       "start\nstart 99999999999999999999\n\nstart 40");
    EXPECT_EQ(parsed, (std::vector<ServiceRecordEntry>{
                          {Kind::Start, 10}, {Kind::End, 20}, {Kind::Start, 40}}));
    EXPECT_EQ(render_service_record(parsed), "start 10\nend 20\nstart 40\n");
    EXPECT_EQ(parse_service_record(render_service_record(parsed)), parsed);
}

// Without a manager, neither start nor end creates the file under the tv role's data folder.
TEST(ServiceRecord, StartsAndEndsGoToTheRoleDataFolderOnlyUnderAManager) {
    IsolatedHome home;
    const AppIdentity& tv = app_identity(Role::Tv);
    std::filesystem::path file = data_home().value() / "com.velm.tv" / "service-starts";
    ServiceManagerInfo unmanaged;
    record_service_start(tv, unmanaged);
    record_service_end(tv, unmanaged);
    EXPECT_FALSE(std::filesystem::exists(file));

    // The second and third starts follow starts, so they are restarts. The start after the end is
    // not, which gives 2.
    ServiceManagerInfo managed{.managed = true, .unit = "velm-tv.service"};
    record_service_start(tv, managed); // the first start of the session
    record_service_start(tv, managed); // back after a crash
    record_service_start(tv, managed); // and again
    record_service_end(tv, managed);   // the session ends
    record_service_start(tv, managed); // next login: not a restart
    auto now = *unix_seconds_now();
    EXPECT_EQ(service_restarts_last_hour(tv, managed, now), 2) << read_file(file);
    // Two windows later, every start is out of range. An unmanaged info gives 0 even though the
    // file exists.
    EXPECT_EQ(service_restarts_last_hour(tv, managed, now + 2 * k_restart_window_seconds), 0);
    EXPECT_EQ(service_restarts_last_hour(tv, unmanaged, now), 0);

    // A file that is not ours (too large) starts the record afresh instead of failing.
    write_file(file, std::string(1024 * 1024, 'x'));
    record_service_start(tv, managed);
    EXPECT_EQ(parse_service_record(read_file(file)).size(), 1u);
}

// A run lasts from a start to the next entry or to now. Counting back from now, the expected
// pauses fit doubling per early run after the first restart. Two early runs give 1 and four give
// 4, and nine would pass k_restart_pause_max_seconds, so they stop there. A long last run, a last
// End, or a start in the future gives 0.
TEST(ServiceRecord, OnlyEarlyEndsInARowAfterTheFirstRestartPauseTheNextStart) {
    struct Case {
        const char* what;
        std::vector<ServiceRecordEntry> record;
        std::int64_t pause;
    };
    const Case cases[] = {
        {"no record", {}, 0},
        {"first start of the session crashed at once: back at once", entries({{Kind::Start, 1}}),
         0},
        {"crash after a long run: back at once",
         entries({{Kind::Start, 3020}, {Kind::Start, 3010}, {Kind::Start, 3000}}), 0},
        {"the restart ended early again", entries({{Kind::Start, 5}, {Kind::Start, 2}}), 1},
        {"a loop: doubling",
         entries({{Kind::Start, 12}, {Kind::Start, 10}, {Kind::Start, 7}, {Kind::Start, 2}}), 4},
        {"a long loop stops doubling at the bound",
         entries({{Kind::Start, 9},
                  {Kind::Start, 8},
                  {Kind::Start, 7},
                  {Kind::Start, 6},
                  {Kind::Start, 5},
                  {Kind::Start, 4},
                  {Kind::Start, 3},
                  {Kind::Start, 2},
                  {Kind::Start, 1}}),
         k_restart_pause_max_seconds},
        {"a run of a minute in between was a display at work",
         entries({{Kind::Start, 200}, {Kind::Start, 195}, {Kind::Start, 130}, {Kind::Start, 2}}),
         0},
        {"the last run was long, the ones before early",
         entries({{Kind::Start, 90}, {Kind::Start, 85}, {Kind::Start, 80}}), 0},
        {"a clean end breaks the row",
         entries({{Kind::Start, 9},
                  {Kind::Start, 8},
                  {Kind::End, 7},
                  {Kind::Start, 3},
                  {Kind::Start, 1}}),
         1},
        {"the last run ended cleanly",
         entries({{Kind::Start, 9}, {Kind::Start, 8}, {Kind::End, 7}}), 0},
        {"a start from the future (clock set back) is no early end",
         entries({{Kind::Start, 4}, {Kind::Start, 3}, {Kind::Start, -30}}), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(restart_pause_seconds(c.record, k_now), c.pause) << c.what;
}

// A folder with content sits where the record file belongs. The start moves it aside to
// service-starts.odd-1 with its content intact, says so in one stderr line, and still writes a
// fresh record.
TEST(ServiceRecord, AFolderAtTheRecordsPlaceIsMovedAsideWithALineAndTheStartIsNoted) {
    IsolatedHome home;
    const AppIdentity& tv = app_identity(Role::Tv);
    std::filesystem::path file = data_home().value() / "com.velm.tv" / "service-starts";
    std::filesystem::create_directories(file / "inside");
    ServiceManagerInfo managed{.managed = true, .unit = "velm-tv.service"};
    testing::internal::CaptureStderr();
    record_service_start(tv, managed);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("was a folder, not a file; moved aside"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_TRUE(
        std::filesystem::is_directory(file.parent_path() / "service-starts.odd-1" / "inside"));
    EXPECT_EQ(parse_service_record(read_file(file)).size(), 1u);
}

// A default info gives "none". A managed one names systemd and puts the unit in parentheses only
// when one is set. The count takes "time" for 1 and "times" otherwise, including 0.
TEST(ServiceRecord, ReportLineNamesTheManagerTheUnitAndTheRestarts) {
    EXPECT_EQ(service_manager_text({}, 0), "none");
    ServiceManagerInfo managed{.managed = true, .unit = "velm-tv.service"};
    EXPECT_EQ(service_manager_text(managed, 0),
              "systemd (velm-tv.service), restarted 0 times in the last hour");
    EXPECT_EQ(service_manager_text(managed, 1),
              "systemd (velm-tv.service), restarted 1 time in the last hour");
    managed.unit.clear();
    EXPECT_EQ(service_manager_text(managed, 3), "systemd, restarted 3 times in the last hour");
}

} // namespace
} // namespace velm
