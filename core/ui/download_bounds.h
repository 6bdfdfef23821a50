// The bounds every download is held to: its size, the free space it must leave, how long it may
// stall, the average speed it must keep, how many a window that asks nobody may land in a
// minute and how many may be open at once.
#pragma once

#include "core/base/pace.h"
#include "core/base/result.h"
#include "core/identity/role.h"

#include <chrono>
#include <cstddef>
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
// A body that sends a byte now and then never stalls; on average it must keep to a quarter of a
// 1 Mbit/s line after its first 30 s, as the update's package does. A slow shop line passes with
// room to spare; a trickle ends soon after the grace, and no download outlives
// pace_time_bound(k_download_pace, its size): 30 s + 32 s per MiB.
inline constexpr PaceRule k_download_pace{.min_bytes_per_second = 32 * 1024,
                                          .grace = std::chrono::seconds(30)};
// Client and TV windows ask nobody, so a page may land only this many files a minute.
inline constexpr unsigned k_downloads_per_minute = 10;
// Client, TV and the admin's TV window: downloads in transfer or waiting to land, all windows of
// the shell together. The admin main window's own bound is k_max_open_saves.
inline constexpr std::size_t k_max_open_downloads = 10;

struct DownloadLimits {
    std::uint64_t max_bytes;
    std::uint64_t free_space_reserve;
    DownloadClock::duration stall_timeout;
    // None: no floor on the average speed.
    PaceRule pace{};
};

DownloadLimits download_limits(Role role);

enum class TransferStop {
    None,
    TooLarge,
    DiskFull,
    Stalled,
    TooSlow,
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
    // A regular look, whether or not anything arrives: stalls and the average speed.
    TransferStop on_tick(DownloadClock::time_point now) const;

    static constexpr std::uint64_t k_free_space_step = std::uint64_t{1} << 20;

private:
    bool below_reserve(std::uint64_t more) const;

    DownloadLimits m_limits;
    FreeSpaceProbe m_free_space;
    DownloadClock::time_point m_began;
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

// Downloads open at once, for windows whose downloads nobody is asked about. Not thread-safe: used
// on the main thread.
class OpenDownloads {
public:
    explicit OpenDownloads(std::size_t max_open = k_max_open_downloads) : m_max_open(max_open) {}

    // Counts one more open download and answers true, or false when max_open are open already.
    bool admit();
    // An admitted download has landed, failed or been stopped.
    void close();
    std::size_t open() const { return m_open; }
    std::size_t max_open() const { return m_max_open; }

private:
    std::size_t m_max_open;
    std::size_t m_open = 0;
};

} // namespace velm
