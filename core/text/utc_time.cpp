// Civil-from-days after Howard Hinnant's algorithm.
#include "core/text/utc_time.h"

#include <chrono>
#include <cstdio>

namespace velm {

UtcDateTime utc_from_seconds(std::int64_t seconds) {
    // Division truncates toward zero, so a negative count leaves a negative remainder; borrowing a
    // day keeps rest in 0..86399: -1 gives 23:59:59 of 1969-12-31.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Shifts days to years that begin on 1 March, so the leap day falls at a year's end; era
    // counts 400-year cycles of 146097 days, rounding down for negative z.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March, so 10 and 11 are January and February, which belong to the next civil
    // year.
    int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year,
            month,
            day,
            static_cast<int>(rest / 3600),
            static_cast<int>(rest / 60 % 60),
            static_cast<int>(rest % 60)};
}

std::string utc_timestamp(std::int64_t seconds) {
    UtcDateTime t = utc_from_seconds(seconds);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d %02d:%02d:%02d UTC",
                  static_cast<long long>(t.year), t.month, t.day, t.hour, t.minute, t.second);
    return buffer;
}

std::optional<std::int64_t> unix_seconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch gives nothing; otherwise whole seconds, truncated.
    if (since.count() < 0)
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

} // namespace velm
