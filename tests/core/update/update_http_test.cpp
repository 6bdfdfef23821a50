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
                            .ca_bundle = s_server->ca_bundle()};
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

} // namespace
} // namespace velm
