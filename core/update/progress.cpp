// Progress counting, the tick rule and the progress text.
#include "core/update/progress.h"

#include <charconv>
#include <limits>

namespace velm {

namespace {

constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();
// One nanosecond under 250 ms, so the strict comparison below ticks once at least 250 ms have
// passed: 250,000,000 ns is greater than 249,999,999.
constexpr auto k_tick_interval = std::chrono::nanoseconds(249'999'999);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Testing a > max − b keeps the sum from wrapping; the count sticks at the largest value
    // instead.
    return a > k_max - b ? k_max : a + b;
}

std::uint64_t saturating_times_100(std::uint64_t a) {
    return a > k_max / 100 ? k_max : a * 100;
}

} // namespace

// Example: 512 of 2048 bytes gives 51200 / 2048 = 25. An unknown or zero total, or a count past
// the total, gives no percentage.
std::optional<std::uint64_t> download_percent(std::uint64_t downloaded,
                                              std::optional<std::uint64_t> total) {
    if (!total || *total == 0 || *total < downloaded)
        return std::nullopt;
    return saturating_times_100(downloaded) / *total;
}

std::optional<std::string> DownloadProgress::on_chunk(std::uint64_t chunk_length,
                                                      std::optional<std::uint64_t> total,
                                                      ProgressClock::time_point now,
                                                      bool has_window) {
    m_downloaded = saturating_add(m_downloaded, chunk_length);
    if (!has_window)
        return std::nullopt;
    auto percent = download_percent(m_downloaded, total);
    // The first chunk always ticks. After that, a new whole percentage ticks, but a chunk without
    // a percentage can tick only by time.
    bool tick = !m_last_tick;
    if (m_last_tick) {
        if (percent && m_last_tick->percent != percent)
            tick = true;
        // A clock that went backwards counts as no time at all.
        auto elapsed = now > m_last_tick->at ? now - m_last_tick->at : ProgressClock::duration{};
        if (elapsed > k_tick_interval)
            tick = true;
    }
    if (!tick)
        return std::nullopt;
    // The tick stores this chunk's percentage, so later chunks compare against the value last
    // shown.
    m_last_tick = Tick{percent, now};
    return progress_text(m_downloaded, total);
}

std::string megabytes_text(std::uint64_t bytes) {
    // Example: 1,572,864 bytes is exactly 1.5 and prints "1.5"; 0 bytes prints "0.0".
    double megabytes = static_cast<double>(bytes) / 1048576.0;
    // to_chars rounds the exact binary value, exact ties to even, in every locale.
    char buffer[64];
    auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, megabytes, std::chars_format::fixed, 1);
    // A result that does not fit the buffer prints "?".
    return error == std::errc{} ? std::string(buffer, end) : std::string("?");
}

std::string progress_text(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    // A total below the count is treated like an unknown one.
    if (total && *total >= downloaded)
        return megabytes_text(downloaded) + " of " + megabytes_text(*total) + " MB";
    return megabytes_text(downloaded) + " MB downloaded";
}

std::string progress_script(const std::string& text) {
    return "var e=document.getElementById(\"downloaded\");if(e)e.textContent=\"" + text + "\";";
}

} // namespace velm
