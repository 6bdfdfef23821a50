// Whole-second UTC times as the log, the report and its file name write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velm {

struct UtcDateTime {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// Proleptic Gregorian calendar; valid for every non-negative second count.
UtcDateTime utc_from_seconds(std::int64_t seconds_since_epoch);

// "2026-09-09 12:13:59 UTC".
std::string utc_timestamp(std::int64_t seconds_since_epoch);

// Whole seconds since 1970-01-01 00:00:00 UTC from the system clock; nothing when the clock
// lies before 1970.
std::optional<std::int64_t> unix_seconds_now();

} // namespace velm
