// The bounds every download is held to: its size, the free space it must leave, how long it may
// stall, and how many a window that asks nobody may land in a minute.
#pragma once

#include "core/base/result.h"
#include "core/identity/role.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

using DownloadClock = std::chrono::steady_clock;

// Exports and reports of a shop are megabytes; the admin's exports may carry pictures.
inline constexpr std::uint64_t k_max_download_bytes_admin = std::uint64_t{1} << 30;
inline constexpr std::uint64_t k_max_download_bytes_display = std::uint64_t{256} << 20;
// Room that stays free for the shop's database, which may share the file system.
inline constexpr std::uint64_t k_download_free_space_reserve = std::uint64_t{1} << 30;
// A shop server on the same network answers within seconds; a body that stops this long is
// dead.
inline constexpr std::chrono::seconds k_download_stall_timeout{30};
// Client and TV windows ask nobody, so a page may land only this many files a minute.
inline constexpr unsigned k_downloads_per_minute = 10;

struct DownloadLimits {
    std::uint64_t max_bytes;
    std::uint64_t free_space_reserve;
    DownloadClock::duration stall_timeout;
};

DownloadLimits download_limits(Role role);

enum class TransferStop {
    None,
    TooLarge,
    DiskFull,
    Stalled,
};

// Why a transfer was stopped, for a line on standard error: "it passed 256 MiB".
std::string transfer_stop_text(TransferStop stop, const DownloadLimits& limits);

// Free bytes on the staging folder's file system.
using FreeSpaceProbe = std::function<Result<std::uint64_t>()>;

// One download's bounds, fed by its transfer's events. Not thread-safe: one transfer's events
// come from one thread.
class TransferWatch {
public:
    TransferWatch(DownloadLimits limits, FreeSpaceProbe free_space, DownloadClock::time_point now);

    // When the answer arrives; announced is its length where the server gave one.
    TransferStop on_start(std::optional<std::uint64_t> announced);
    // Bytes received so far. Asks for the free space once per k_free_space_step bytes.
    TransferStop on_data(std::uint64_t received, DownloadClock::time_point now);
    // A regular look while nothing arrives.
    TransferStop on_tick(DownloadClock::time_point now) const;

    static constexpr std::uint64_t k_free_space_step = std::uint64_t{1} << 20;

private:
    bool below_reserve(std::uint64_t more) const;

    DownloadLimits m_limits;
    FreeSpaceProbe m_free_space;
    DownloadClock::time_point m_last_data;
    std::uint64_t m_received = 0;
    std::uint64_t m_next_space_check = 0;
};

// How many downloads each window has started within the last minute. Not thread-safe: used on
// the main thread.
class DownloadRate {
public:
    explicit DownloadRate(unsigned per_minute = k_downloads_per_minute)
        : m_per_minute(per_minute) {}

    // Counts a download of the window and answers true, or false when the window has started
    // its share of the last minute already (a refused one does not count).
    bool admit(std::string_view window, DownloadClock::time_point now);

private:
    unsigned m_per_minute;
    std::map<std::string, std::deque<DownloadClock::time_point>, std::less<>> m_started;
};

} // namespace velm
