// HTTPS requests of the update flow against the local update server.
#include "core/update/http.h"
#include "tests/core/update_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

class UpdateHttp : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new test::UpdateTestServer(); }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }

    HttpsRequest request(const std::string& path, std::uint64_t max = 1 << 20) const {
        return HttpsRequest{.url = s_server->url(path),
                            .max_bytes = max,
                            .connect_timeout = std::chrono::seconds(10),
                            .total_timeout = std::chrono::seconds(30),
                            .stall_timeout = std::chrono::seconds(30),
                            .ca_bundle = s_server->ca_bundle(),
                            .pace = std::nullopt};
    }

    static test::UpdateTestServer* s_server;
};
test::UpdateTestServer* UpdateHttp::s_server = nullptr;

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

TEST_F(UpdateHttp, ReadsAnAnswerOverVerifiedHttps) {
    test::write_file(s_server->root() / "shop/tv/linux/x86_64/2.0.0", R"({"version":"2.0.0"})");
    auto body = https_get_text(request("/shop/tv/linux/x86_64/2.0.0"));
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body.value(), R"({"version":"2.0.0"})");
}

TEST_F(UpdateHttp, FailsOnStatusPlainHttpUntrustedCertificateAndSize) {
    test::write_file(s_server->root() / "answer.json", std::string(2000, ' ') + "{}");
    EXPECT_FALSE(https_get_text(request("/status/500/x")).ok());
    EXPECT_FALSE(https_get_text(request("/status/204/x")).ok());
    EXPECT_FALSE(https_get_text(request("/missing.json")).ok());
    EXPECT_FALSE(https_get_text(request("/redirect-http/answer.json")).ok());
    EXPECT_FALSE(https_get_text(request("/answer.json", 1000)).ok());
    EXPECT_FALSE(https_get_text(request("/chunked/answer.json", 1000)).ok());
    EXPECT_TRUE(https_get_text(request("/chunked/answer.json", 2002)).ok());

    HttpsRequest plain = request("/answer.json");
    plain.url = "http://127.0.0.1:" + std::to_string(s_server->port()) + "/answer.json";
    EXPECT_FALSE(https_get_text(plain).ok());

    // The system's bundle does not know the test CA.
    HttpsRequest system_trust = request("/answer.json");
    system_trust.ca_bundle.reset();
    auto untrusted = https_get_text(system_trust);
    EXPECT_FALSE(untrusted.ok());

    // The certificate names 127.0.0.1 and localhost, not this address.
    HttpsRequest wrong_name = request("/answer.json");
    wrong_name.url = "https://127.0.0.2:" + std::to_string(s_server->port()) + "/answer.json";
    EXPECT_FALSE(https_get_text(wrong_name).ok());
}

TEST_F(UpdateHttp, StreamsChunksWithTheAnnouncedTotalOrNone) {
    const std::string bytes = pattern(3 * 1024 * 1024 + 17);
    test::write_file(s_server->root() / "pkg.tar", bytes);
    for (bool chunked : {false, true}) {
        std::string received;
        std::size_t pieces = 0;
        bool totals_ok = true;
        auto done = https_get_stream(
            request(chunked ? "/chunked/pkg.tar" : "/pkg.tar", 8 << 20),
            [&](std::span<const std::byte> chunk, std::optional<std::uint64_t> total) {
                received.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
                ++pieces;
                totals_ok = totals_ok && (chunked ? !total : total == bytes.size());
                return true;
            });
        ASSERT_TRUE(done.ok()) << done.error();
        EXPECT_TRUE(received == bytes) << chunked;
        EXPECT_GT(pieces, 1u);
        EXPECT_TRUE(totals_ok) << chunked;
    }
}

TEST_F(UpdateHttp, ATruncatedBodyOrARefusingSinkFails) {
    test::write_file(s_server->root() / "big.tar", pattern(2 * 1024 * 1024));
    std::size_t received = 0;
    auto cut = https_get_stream(request("/truncate/big.tar", 8 << 20),
                                [&](std::span<const std::byte> chunk, auto) {
                                    received += chunk.size();
                                    return true;
                                });
    EXPECT_FALSE(cut.ok());
    EXPECT_LT(received, 2u * 1024 * 1024);

    int calls = 0;
    auto stopped = https_get_stream(request("/big.tar", 8 << 20), [&](auto, auto) {
        ++calls;
        return false;
    });
    EXPECT_FALSE(stopped.ok());
    EXPECT_EQ(calls, 1);
}

// The package's rule with the shipped numbers: a real slow shop line passes at every moment of
// the largest download, a trickle fails within seconds of the grace, and the bound grows with the
// size.
TEST(UpdatePace, ASlowShopLinePassesATrickleDoesNot) {
    using std::chrono::seconds;
    const PaceRule rule{.min_bytes_per_second = 32 * 1024, .grace = seconds(30)};
    auto line = [](std::uint64_t bytes_per_second, std::uint64_t limit) {
        // The first moment (in seconds, up to the limit) at which the rule fails, or 0.
        const PaceRule shipped{.min_bytes_per_second = 32 * 1024, .grace = seconds(30)};
        for (std::uint64_t t = 1; t <= limit; ++t) {
            if (!keeps_pace(shipped, seconds(t), bytes_per_second * t))
                return t;
        }
        return std::uint64_t{0};
    };
    const std::uint64_t one_gib = std::uint64_t{1} << 30;
    // 1 Mbit/s, about 122 KiB/s of payload: long enough for a whole 1 GiB package.
    EXPECT_EQ(line(125000, one_gib / 125000 + 1), 0u);
    // Half of that still passes.
    EXPECT_EQ(line(62500, 600), 0u);
    // A trickle of 2 KiB/s fails once the grace is past: after 32 s.
    EXPECT_EQ(line(2048, 600), 33u);
    // Nothing at all fails at the first second after the grace.
    EXPECT_EQ(line(0, 600), 31u);
    EXPECT_TRUE(keeps_pace(rule, seconds(30), 0));

    EXPECT_EQ(pace_time_bound(rule, 0), seconds(30));
    EXPECT_EQ(pace_time_bound(rule, 1), seconds(31));
    EXPECT_EQ(pace_time_bound(rule, 100 * 1024 * 1024), seconds(30 + 3200));
    EXPECT_EQ(pace_time_bound(rule, one_gib), seconds(30 + 32768));
    // The bound holds: a download that just keeps pace ends within it.
    EXPECT_TRUE(keeps_pace(rule, pace_time_bound(rule, one_gib), one_gib));
    EXPECT_FALSE(keeps_pace(rule, pace_time_bound(rule, one_gib) + seconds(1), one_gib));
}

// A real transfer under a short rule: the trickle is stopped with its own reason, soon after the
// grace, even though bytes keep coming; a line above the floor finishes.
TEST_F(UpdateHttp, ATrickleIsStoppedSoonAfterTheGraceAndAFastEnoughLineFinishes) {
    test::write_file(s_server->root() / "pace.bin", pattern(300 * 1024));
    HttpsRequest trickle = request("/rate/2048/pace.bin", 1 << 20);
    trickle.pace = PaceRule{.min_bytes_per_second = 64 * 1024, .grace = std::chrono::seconds(1)};
    auto began = std::chrono::steady_clock::now();
    std::uint64_t received = 0;
    auto done = https_get_stream(trickle, [&](std::span<const std::byte> chunk, auto) {
        received += chunk.size();
        return true;
    });
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), k_too_slow_text);
    EXPECT_GT(received, 0u);
    EXPECT_LT(took, std::chrono::seconds(5));

    HttpsRequest line = request("/rate/256000/pace.bin", 1 << 20);
    line.pace = trickle.pace;
    auto body = https_get_text(line);
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(body.value(), pattern(300 * 1024));
}

} // namespace
} // namespace velm
