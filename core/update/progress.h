// The download's progress: the byte count, when the page is told, and what it is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace velm {

using ProgressClock = std::chrono::steady_clock;

// One flow's progress. Touched only by the download's thread.
class DownloadProgress {
public:
    // Adds a chunk (saturating) and answers the progress text when the page should be told:
    // on the first chunk, on every change of the whole percentage, and otherwise once at least
    // 250 ms have passed since the last time. Without a progress window only the count moves.
    std::optional<std::string> on_chunk(std::uint64_t chunk_length,
                                        std::optional<std::uint64_t> total,
                                        ProgressClock::time_point now, bool has_window);

    std::uint64_t downloaded_bytes() const { return m_downloaded; }

private:
    struct Tick {
        std::optional<std::uint64_t> percent;
        ProgressClock::time_point at;
    };
    std::uint64_t m_downloaded = 0;
    std::optional<Tick> m_last_tick;
};

// Whole percentage when the total is known, not 0 and not below the count.
std::optional<std::uint64_t> download_percent(std::uint64_t downloaded,
                                              std::optional<std::uint64_t> total);

// Bytes as megabytes with one decimal, rounded from the exact double, ties to even: "1.5".
std::string megabytes_text(std::uint64_t bytes);

// "1.5 of 10.0 MB" with a usable total, else "0.5 MB downloaded".
std::string progress_text(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// The line run in the progress window's page; the text goes in verbatim, since it is only
// digits, dots, spaces and letters of our own.
std::string progress_script(const std::string& text);

} // namespace velm
