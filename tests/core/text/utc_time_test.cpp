// UTC timestamps across the calendar's corners.
#include "core/text/utc_time.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// 2000 is divisible by 400, so it has a 29 February; 2100 is not, so 23:59:59 on 28 February is
// followed one second later by 1 March. The last pair shows that years past 9999 are printed with
// five digits.
TEST(UtcTime, TimestampsFollowTheProlepticGregorianCalendar) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {1788956039, "2026-09-09 12:13:59 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},
        {4107542399, "2100-02-28 23:59:59 UTC"},
        {4107542400, "2100-03-01 00:00:00 UTC"},
        {253402300799, "9999-12-31 23:59:59 UTC"},
        {253402300800, "10000-01-01 00:00:00 UTC"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(utc_timestamp(seconds), text) << seconds;
}

TEST(UtcTime, NowIsAfter2020) {
    // value() shows that unix_seconds_now returns a result that can fail.
    EXPECT_GT(unix_seconds_now().value(), 1577836800);
}

} // namespace
} // namespace velm
