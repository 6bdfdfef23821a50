// Download bounds: the checks of one transfer and the per-window rate.
#include "core/ui/download_bounds.h"

namespace velm {

// Only the admin role gets the larger size bound; every other role gets the display bound, and the
// remaining limits are the same for all.
DownloadLimits download_limits(Role role) {
    return {
        .max_bytes =
            role == Role::Admin ? k_max_download_bytes_admin : k_max_download_bytes_display,
        .free_space_reserve = k_download_free_space_reserve,
        .stall_timeout = k_download_stall_timeout,
        .pace = k_download_pace,
    };
}

namespace {

// Whole mebibytes, rounded down: 1.5 MiB of bytes reads "1 MiB".
std::string mebibytes(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

} // namespace

std::string transfer_stop_text(TransferStop stop, const DownloadLimits& limits) {
    switch (stop) {
    case TransferStop::None:
        return "it ended";
    case TransferStop::TooLarge:
        return "it passed " + mebibytes(limits.max_bytes);
    case TransferStop::DiskFull:
        return "it would leave less than " + mebibytes(limits.free_space_reserve) +
               " free on the disk";
    case TransferStop::Stalled:
        return "nothing arrived for " +
               std::to_string(
                   std::chrono::duration_cast<std::chrono::seconds>(limits.stall_timeout).count()) +
               " s";
    case TransferStop::TooSlow:
        return "less than " + std::to_string(limits.pace.min_bytes_per_second / 1024) +
               " KiB/s arrived on average after its first " +
               std::to_string(limits.pace.grace.count()) + " s";
    }
    // Reached only for a value outside the enum's named cases.
    return "it was stopped";
}

TransferWatch::TransferWatch(DownloadLimits limits, FreeSpaceProbe free_space,
                             DownloadClock::time_point now)
    : m_limits(limits), m_free_space(std::move(free_space)), m_began(now), m_last_data(now) {}

// True when the free space left after the reserve cannot hold more bytes. Checking free < reserve
// first keeps the subtraction from wrapping. With 1.5 GiB free, a 1 GiB reserve and 600 MiB more,
// 512 MiB is left, so this is true.
bool TransferWatch::below_reserve(std::uint64_t more) const {
    // Without a probe, no download stops for disk space.
    if (!m_free_space)
        return false;
    // A file system that cannot say how full it is does not stop a download.
    auto free = m_free_space();
    if (!free)
        return false;
    return free.value() < m_limits.free_space_reserve ||
           free.value() - m_limits.free_space_reserve < more;
}

// An announced length is checked against both the size bound and the free space; without one, only
// the reserve itself must be free. The first periodic space check is set 1 MiB in.
TransferStop TransferWatch::on_start(std::optional<std::uint64_t> announced) {
    if (announced && *announced > m_limits.max_bytes)
        return TransferStop::TooLarge;
    if (below_reserve(announced.value_or(0)))
        return TransferStop::DiskFull;
    m_next_space_check = k_free_space_step;
    return TransferStop::None;
}

TransferStop TransferWatch::on_data(std::uint64_t received, DownloadClock::time_point now) {
    // received is a running total; a value that does not grow neither lowers the count nor counts
    // as fresh data for the stall check.
    if (received > m_received) {
        m_received = received;
        m_last_data = now;
    }
    if (m_received > m_limits.max_bytes)
        return TransferStop::TooLarge;
    // Asks the probe at most once per step: a jump from 0 to 5 MiB checks once and sets the next
    // check at 6 MiB.
    if (m_received >= m_next_space_check) {
        m_next_space_check = m_received + k_free_space_step;
        if (below_reserve(0))
            return TransferStop::DiskFull;
    }
    return TransferStop::None;
}

// Stall comes before pace; both measure from the construction time and the last growth of
// received, so a transfer that never calls on_data still stalls out.
TransferStop TransferWatch::on_tick(DownloadClock::time_point now) const {
    if (now - m_last_data >= m_limits.stall_timeout)
        return TransferStop::Stalled;
    if (!keeps_pace(m_limits.pace, now - m_began, m_received))
        return TransferStop::TooSlow;
    return TransferStop::None;
}

// A sliding one-minute window: every window's old start times are dropped first, and windows left
// with none leave the map; a start exactly one minute old no longer counts.
bool DownloadRate::admit(std::string_view window, DownloadClock::time_point now) {
    auto window_start = now - std::chrono::minutes(1);
    // Windows are few, but each one's record is dropped once a minute has passed over it.
    for (auto it = m_started.begin(); it != m_started.end();) {
        auto& times = it->second;
        while (!times.empty() && times.front() <= window_start)
            times.pop_front();
        it = times.empty() ? m_started.erase(it) : std::next(it);
    }
    auto& times = m_started[std::string(window)];
    // A refusal records no time, so it does not push back the window's next chance.
    if (times.size() >= m_per_minute)
        return false;
    times.push_back(now);
    return true;
}

bool OpenDownloads::admit() {
    if (m_open >= m_max_open)
        return false;
    ++m_open;
    return true;
}

// A close without a matching admit is ignored, so the count never wraps below zero.
void OpenDownloads::close() {
    if (m_open > 0)
        --m_open;
}

} // namespace velm
