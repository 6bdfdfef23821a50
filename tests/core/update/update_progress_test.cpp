// The progress text and when the progress window is told.
#include "core/update/progress.h"

#include <gtest/gtest.h>

#include <limits>

namespace velm {
namespace {

constexpr std::uint64_t k_max = std::numeric_limits<std::uint64_t>::max();

TEST(UpdateProgress, TextInMegabytesWithOneDecimalTiesToEven) {
    struct Case {
        std::uint64_t downloaded;
        std::optional<std::uint64_t> total;
        const char* text;
    };
    const Case cases[] = {
        {1572864, 10485760, "1.5 of 10.0 MB"},
        {524288, std::nullopt, "0.5 MB downloaded"},
        {262144, std::nullopt, "0.2 MB downloaded"}, // 0.25: a tie, to the even digit
        {786432, std::nullopt, "0.8 MB downloaded"}, // 0.75: a tie, to the even digit
        {262145, std::nullopt, "0.3 MB downloaded"}, // just above the tie
        {0, std::nullopt, "0.0 MB downloaded"},
        {0, 0, "0.0 of 0.0 MB"},
        {0, 1048576, "0.0 of 1.0 MB"},
        {104857, std::nullopt, "0.1 MB downloaded"}, // 0.09999..., rounds up
        {52428, std::nullopt, "0.0 MB downloaded"},  // 0.04999..., rounds down
        {52429, std::nullopt, "0.1 MB downloaded"},  // 0.05000095..., no tie in binary
        {2097152, 1048576, "2.0 MB downloaded"},     // more than announced: no total shown
        {104857600, 104857600, "100.0 of 100.0 MB"},
        {k_max, k_max, "17592186044416.0 of 17592186044416.0 MB"},
        {k_max, std::nullopt, "17592186044416.0 MB downloaded"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progress_text(c.downloaded, c.total), c.text) << c.downloaded;
}

TEST(UpdateProgress, ScriptPutsTheTextIntoTheDownloadedElement) {
    EXPECT_EQ(
        progress_script("1.5 of 10.0 MB"),
        "var e=document.getElementById(\"downloaded\");if(e)e.textContent=\"1.5 of 10.0 MB\";");
}

TEST(UpdateProgress, PercentageIsWholeAndSaturates) {
    EXPECT_EQ(download_percent(1, 3), 33u);
    EXPECT_EQ(download_percent(3, 3), 100u);
    EXPECT_EQ(download_percent(0, 5), 0u);
    EXPECT_EQ(download_percent(1, 0), std::nullopt);
    EXPECT_EQ(download_percent(6, 5), std::nullopt);
    EXPECT_EQ(download_percent(1, std::nullopt), std::nullopt);
    // downloaded × 100 saturates: the quotient is then max ÷ total.
    EXPECT_EQ(download_percent(k_max / 2, k_max), 1u);
    EXPECT_EQ(download_percent(k_max, k_max), 1u);
}

TEST(UpdateProgress, CountSaturatesAtTheLimit) {
    DownloadProgress progress;
    auto t = ProgressClock::time_point{};
    (void)progress.on_chunk(k_max - 10, std::nullopt, t, true);
    auto text = progress.on_chunk(100, std::nullopt, t + std::chrono::seconds(1), true);
    EXPECT_EQ(progress.downloaded_bytes(), k_max);
    EXPECT_EQ(text, "17592186044416.0 MB downloaded");
}

TEST(UpdateProgress, TicksOnFirstChunkEveryPercentChangeAndEvery250Milliseconds) {
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    const auto t0 = ProgressClock::time_point{} + std::chrono::hours(1);
    struct Step {
        std::uint64_t chunk;
        std::optional<std::uint64_t> total;
        ProgressClock::duration at; // since t0
        bool ticks;
    };
    const Step steps[] = {
        {10, 1000, milliseconds(0), true},                            // first chunk: 1 %
        {1, 1000, milliseconds(1), false},                            // still 1 %, 1 ms later
        {9, 1000, milliseconds(2), true},                             // 2 %: at once
        {5, 1000, milliseconds(3), false},                            // 2 %
        {0, 1000, nanoseconds(249'999'999) + milliseconds(2), false}, // exactly 249 999 999 ns
        {0, 1000, nanoseconds(250'000'000) + milliseconds(2), true},  // more than that
        {0, 1000, milliseconds(100), false}, // clock went back: counts as zero
        {0, 1000, milliseconds(253), false},
        {975, 1000, milliseconds(254), true}, // 100 %
        {1, 1000, milliseconds(255), false},  // past the total: no percentage
        {1, std::nullopt, milliseconds(400), false},
        {1, std::nullopt, milliseconds(505), true}, // 250 ms after the last tick
    };
    DownloadProgress progress;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        auto text = progress.on_chunk(s.chunk, s.total, t0 + s.at, true);
        EXPECT_EQ(text.has_value(), s.ticks) << "step " << i;
    }
    EXPECT_EQ(progress.downloaded_bytes(), 1003u);
}

TEST(UpdateProgress, WithoutAWindowOnlyTheCountMoves) {
    DownloadProgress progress;
    auto t = ProgressClock::now();
    EXPECT_FALSE(progress.on_chunk(5, 10, t, false));
    EXPECT_FALSE(progress.on_chunk(5, 10, t + std::chrono::seconds(5), false));
    EXPECT_EQ(progress.downloaded_bytes(), 10u);
    // A window that appears later gets its first tick at once.
    EXPECT_EQ(progress.on_chunk(0, 10, t, true), "0.0 of 0.0 MB");
}

} // namespace
} // namespace velm
