// Download bounds: size, the free-space reserve, stalls, the average speed, the per-window rate
// and the open bound, on a clock and a disk the test controls.
#include "core/ui/download_bounds.h"

#include <gtest/gtest.h>

#include <functional>

namespace velm {
namespace {

using namespace std::chrono_literals;

// One mebibyte, 1048576 bytes; every size below is a multiple of it.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// Limits of these tests' own: a 100 MiB cap, a 1024 MiB free-space reserve and a 30 s stall
// timeout.
const DownloadLimits k_limits{
    .max_bytes = 100 * MiB, .free_space_reserve = 1024 * MiB, .stall_timeout = 30s};

TEST(DownloadLimits, AreTheNumbersTheReadmeNames) {
    // Only the admin gets 1024 MiB; the other two roles share 256 MiB, and everything the loop
    // checks is the same for all three roles.
    EXPECT_EQ(download_limits(Role::Admin).max_bytes, 1024 * MiB);
    EXPECT_EQ(download_limits(Role::Client).max_bytes, 256 * MiB);
    EXPECT_EQ(download_limits(Role::Tv).max_bytes, 256 * MiB);
    for (Role role : {Role::Admin, Role::Client, Role::Tv}) {
        EXPECT_EQ(download_limits(role).free_space_reserve, 1024 * MiB);
        EXPECT_EQ(download_limits(role).stall_timeout, 30s);
        EXPECT_EQ(download_limits(role).pace.min_bytes_per_second, 32u * 1024);
        EXPECT_EQ(download_limits(role).pace.grace, 30s);
    }
    EXPECT_EQ(k_max_open_downloads, 10u);
    // The longest the largest download of each role may take under the pace.
    EXPECT_EQ(pace_time_bound(k_download_pace, 1024 * MiB), 30s + 32768s);
    // Each bound is the 30 s grace plus the size at 32 KiB/s: 1024 MiB / 32 KiB is 32768 s, and
    // 256 MiB is 8192 s.
    EXPECT_EQ(pace_time_bound(k_download_pace, 256 * MiB), 30s + 8192s);
}

// The shipped rule against real lines, second by second: a trickle of a byte every 20 s, which
// never stalls, ends right after the grace; a slow shop line never ends early; a fast start that
// then trickles ends once its head start is used up.
TEST(TransferWatch, ATrickleEndsSoonAfterTheGraceAndASlowShopLineNever) {
    struct Case {
        const char* what;
        std::function<std::uint64_t(int second)> received;
        int limit;      // seconds looked at
        int stopped_at; // first second at which the watch stops it, 0: never
        TransferStop stop;
    };
    // Counts change every 20 s, under the 30 s stall timeout, so only the pace can stop these. The
    // numbers fit a floor of 32 KiB per second past the grace: 2 bytes at second 31 already miss
    // 32768, and a 10 MiB head start covers 320 s, so 350 passes and 351 stops. The 256 kbit/s
    // line sends exactly 32 KiB/s and never falls short.
    const Case cases[] = {
        {"a byte every 20 s", [](int s) { return std::uint64_t(s / 20 + 1); }, 120, 31,
         TransferStop::TooSlow},
        {"a 256 kbit/s line for 256 MiB", [](int s) { return std::uint64_t(s) * 32 * 1024; }, 8200,
         0, TransferStop::None},
        {"1 Mbit/s", [](int s) { return std::uint64_t(s) * 125000; }, 2200, 0, TransferStop::None},
        {"10 MiB at once, then a byte every 20 s",
         [](int s) { return 10 * MiB + std::uint64_t(s / 20); }, 600, 351, TransferStop::TooSlow},
    };
    DownloadLimits limits = download_limits(Role::Client);
    // Raised so the long lines, which pass the client's 256 MiB (8200 s at 32 KiB/s is 256.25 MiB,
    // 2200 s at 125000 B/s about 262 MiB), meet only the pace and stall rules.
    limits.max_bytes = 1024 * MiB;
    for (const Case& c : cases) {
        auto t = DownloadClock::now();
        // An empty disk query, so these cases turn on the clock alone.
        TransferWatch watch(limits, {}, t);
        ASSERT_EQ(watch.on_start(std::nullopt), TransferStop::None) << c.what;
        int stopped_at = 0;
        TransferStop stop = TransferStop::None;
        for (int second = 1; second <= c.limit && stopped_at == 0; ++second) {
            auto now = t + std::chrono::seconds(second);
            // on_tick runs only if on_data let the transfer go on, so each second yields at most
            // one stop.
            stop = watch.on_data(c.received(second), now);
            if (stop == TransferStop::None)
                stop = watch.on_tick(now);
            if (stop != TransferStop::None)
                stopped_at = second;
        }
        EXPECT_EQ(stopped_at, c.stopped_at) << c.what;
        EXPECT_EQ(stop, c.stop) << c.what;
    }
    // The pace is the same for every role, so the admin's limits give the text any role would.
    EXPECT_EQ(transfer_stop_text(TransferStop::TooSlow, download_limits(Role::Admin)),
              "less than 32 KiB/s arrived on average after its first 30 s");
}

TEST(TransferWatch, StopsATransferAtEachBoundAndOnlyThere) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> announced;
        std::uint64_t free_at_start;
        std::uint64_t received;
        std::uint64_t free_later;
        TransferStop at_start;
        TransferStop later;
    };
    // Exactly 100 MiB passes and one byte more is TooLarge, whether announced or counted. The
    // reserve is checked against free space less what is announced: 1080 - 60 = 1020 MiB falls
    // under 1024, as do 1000 at the start and 1020 later.
    const Case cases[] = {
        {"small, roomy disk", 10 * MiB, 5000 * MiB, 10 * MiB, 4990 * MiB, TransferStop::None,
         TransferStop::None},
        {"announced over the limit", 101 * MiB, 5000 * MiB, 0, 5000 * MiB, TransferStop::TooLarge,
         TransferStop::None},
        {"announced exactly the limit", 100 * MiB, 5000 * MiB, 100 * MiB, 4900 * MiB,
         TransferStop::None, TransferStop::None},
        {"unannounced, grows past the limit", std::nullopt, 5000 * MiB, 100 * MiB + 1, 4800 * MiB,
         TransferStop::None, TransferStop::TooLarge},
        {"announced small, sends more", 1 * MiB, 5000 * MiB, 101 * MiB, 4800 * MiB,
         TransferStop::None, TransferStop::TooLarge},
        {"announced would eat the reserve", 60 * MiB, 1080 * MiB, 0, 1080 * MiB,
         TransferStop::DiskFull, TransferStop::None},
        {"already inside the reserve", std::nullopt, 1000 * MiB, 0, 1000 * MiB,
         TransferStop::DiskFull, TransferStop::None},
        {"unannounced, the disk fills up", std::nullopt, 1100 * MiB, 80 * MiB, 1020 * MiB,
         TransferStop::None, TransferStop::DiskFull},
    };
    for (const Case& c : cases) {
        // free is captured by reference, so changing it after on_start changes what the next disk
        // query returns.
        std::uint64_t free = c.free_at_start;
        auto t = DownloadClock::now();
        TransferWatch watch(
            k_limits, [&]() -> Result<std::uint64_t> { return free; }, t);
        EXPECT_EQ(watch.on_start(c.announced), c.at_start) << c.what;
        // A transfer stopped at its start sends nothing more.
        if (c.at_start != TransferStop::None)
            continue;
        free = c.free_later;
        EXPECT_EQ(watch.on_data(c.received, t + 1s), c.later) << c.what;
    }
}

TEST(TransferWatch, AsksTheDiskOncePerMebibyteAndGoesOnWhenItCannotSay) {
    int asked = 0;
    bool answers = true;
    auto t = DownloadClock::now();
    TransferWatch watch(
        k_limits,
        [&]() -> Result<std::uint64_t> {
            ++asked;
            if (!answers)
                return Error{"Input/output error (os error 5)"};
            return 5000 * MiB;
        },
        t);
    EXPECT_EQ(watch.on_start(std::nullopt), TransferStop::None);
    // 161 calls in 64 KiB steps up to 10 MiB; one query per mebibyte crossed gives about ten, and
    // the range allows one or two more.
    for (std::uint64_t received = 0; received <= 10 * MiB; received += 64 * 1024)
        EXPECT_EQ(watch.on_data(received, t), TransferStop::None);
    EXPECT_GE(asked, 10);
    EXPECT_LE(asked, 12);
    // Once the query fails, on_data still returns None: a disk that cannot answer stops nothing.
    answers = false;
    EXPECT_EQ(watch.on_data(20 * MiB, t), TransferStop::None);
}

TEST(TransferWatch, AStallIsCountedFromTheLastByteThatArrived) {
    auto t = DownloadClock::now();
    TransferWatch watch(k_limits, {}, t);
    EXPECT_EQ(watch.on_start(std::nullopt), TransferStop::None);
    // 29 s without data is still under the 30 s timeout.
    EXPECT_EQ(watch.on_tick(t + 29s), TransferStop::None);
    EXPECT_EQ(watch.on_data(1000, t + 29s), TransferStop::None);
    // 58 - 29 is again 29 s since the last new byte.
    EXPECT_EQ(watch.on_tick(t + 58s), TransferStop::None);
    // The same count again is no progress.
    EXPECT_EQ(watch.on_data(1000, t + 50s), TransferStop::None);
    // The repeated, earlier count at t+50 did not reset the clock, so at 59, 30 s after the last
    // growth, the stall fires: reaching the timeout is enough.
    EXPECT_EQ(watch.on_tick(t + 59s), TransferStop::Stalled);
    EXPECT_EQ(transfer_stop_text(TransferStop::Stalled, k_limits), "nothing arrived for 30 s");
    EXPECT_EQ(transfer_stop_text(TransferStop::TooLarge, k_limits), "it passed 100 MiB");
    EXPECT_EQ(transfer_stop_text(TransferStop::DiskFull, k_limits),
              "it would leave less than 1024 MiB free on the disk");
}

TEST(DownloadRate, AdmitsTenAMinutePerWindowAndForgetsAfterAMinute) {
    DownloadRate rate;
    auto t = DownloadClock::now();
    // Ten downloads at t through t+9 fill the main window's minute.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(rate.admit("main", t + std::chrono::seconds(i))) << i;
    // Refused ones do not count: the window is free again a minute after its first download.
    for (int i = 0; i < 20; ++i)
        EXPECT_FALSE(rate.admit("main", t + 30s));
    // Each label is counted apart, so tv is admitted while main is full.
    EXPECT_TRUE(rate.admit("tv", t + 30s));
    EXPECT_FALSE(rate.admit("main", t + 59s));
    // At 59 all ten still lie within the last minute; at 60 the one from t has left it, freeing
    // one slot that this call takes, and at 61 the one from t+1 leaves.
    EXPECT_TRUE(rate.admit("main", t + 60s));
    EXPECT_FALSE(rate.admit("main", t + 60s));
    EXPECT_TRUE(rate.admit("main", t + 61s));
}

TEST(OpenDownloads, AdmitsUpToItsBoundAndAgainOnceOneCloses) {
    // A bound of 3 rather than k_max_open_downloads, to keep the counts short.
    OpenDownloads open(3);
    EXPECT_TRUE(open.admit());
    EXPECT_TRUE(open.admit());
    EXPECT_TRUE(open.admit());
    EXPECT_FALSE(open.admit());
    EXPECT_EQ(open.open(), 3u);
    open.close();
    EXPECT_TRUE(open.admit());
    EXPECT_FALSE(open.admit());
    for (int i = 0; i < 5; ++i)
        open.close();
    // A close too many never turns into a free slot.
    EXPECT_EQ(open.open(), 0u);
    // After the extra closes exactly three admits succeed again, the same as from a fresh start.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(open.admit()) << i;
    EXPECT_FALSE(open.admit());
}

} // namespace
} // namespace velm
