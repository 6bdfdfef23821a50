// The shell's own short record of its starts under a service manager, from which the diagnostics
// report tells how often the display was brought back in the last hour. A start that follows an
// earlier start with no clean end between them is a restart (a crash, the watchdog, the
// out-of-memory killer, a power cut); a start after a clean end (the session ended, the window was
// closed) is not. Kept in <data home>/<application id>/service-starts, bounded in size.
// The unit starts the shell again at once; the record is also what slows a crash loop down.
// Main thread only.
#pragma once

#include "core/identity/app_identity.h"
#include "core/platform/service_notify.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

// The window the report counts restarts in.
inline constexpr std::int64_t k_restart_window_seconds = 3600;
// More than a crash loop held back by the units' start limit can make in an hour.
inline constexpr std::size_t k_service_record_entries = 512;

struct ServiceRecordEntry {
    enum class Kind { Start, End };
    Kind kind;
    std::int64_t seconds;

    bool operator==(const ServiceRecordEntry&) const = default;
};

// Lines "start <seconds>" and "end <seconds>"; any other line is skipped.
std::vector<ServiceRecordEntry> parse_service_record(std::string_view text);
std::string render_service_record(const std::vector<ServiceRecordEntry>& entries);
// Starts within the window before now that followed a start with no end between.
int count_restarts(const std::vector<ServiceRecordEntry>& entries, std::int64_t now);
// Adds the entry and keeps what a later count needs: the window's entries, the one before them,
// at most k_service_record_entries.
void add_service_record_entry(std::vector<ServiceRecordEntry>& entries, ServiceRecordEntry entry);

// A run shorter than this that ended without a clean end was an early end, not a display at work.
inline constexpr std::int64_t k_early_end_seconds = 60;
// The longest pause before a start: half the units' watchdog time, far within their start time.
inline constexpr std::int64_t k_restart_pause_max_seconds = 15;

// How long a start now waits before it goes on: nothing after a clean end, a long run or the
// first early end (the first restart comes at once); 1 s after two early ends in a row, doubling
// with each further one up to k_restart_pause_max_seconds.
std::int64_t restart_pause_seconds(const std::vector<ServiceRecordEntry>& entries,
                                   std::int64_t now);

// Before the display is opened under a service manager: waits out restart_pause_seconds and
// says so in one line on standard error; nothing when unmanaged. Ends the process on SIGTERM as
// a shell not yet started must (no handler is installed yet).
void pause_after_early_ends(const AppIdentity& identity, const ServiceManagerInfo& service);

// Notes this start when a service manager runs the shell; nothing when unmanaged. Failures to
// read or write the record only lose the count. Whatever stands at the record's place and is not
// a file (a pipe, a folder, a link) is moved aside first, with one line on standard error.
void record_service_start(const AppIdentity& identity, const ServiceManagerInfo& service);
// Notes a clean end; nothing when unmanaged.
void record_service_end(const AppIdentity& identity, const ServiceManagerInfo& service);

// Restarts in the hour before now, from the record; 0 when unmanaged or without a record.
int service_restarts_last_hour(const AppIdentity& identity, const ServiceManagerInfo& service,
                               std::int64_t now);

// The report's line after "Service manager: ": "none", or "systemd (velm-tv.service), restarted
// 2 times in the last hour".
std::string service_manager_text(const ServiceManagerInfo& service, int restarts_last_hour);

} // namespace velm
