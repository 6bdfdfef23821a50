// The admin's announcement: the installation's identifier file, and announcing and withdrawing
// in the order the server processes live.
#include "core/server/server_announcement.h"

#include "tests/core/fake_discovery.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>
#include <regex>

namespace velm {
namespace {

using test::read_file;
using test::write_file;

const std::regex k_id_file(R"([0-9a-f]{32}\n)");

TEST(ServerId, IsMadeOnceAndReadBackEveryTimeAfter) {
    test::TempDir dir;
    auto path = dir / "com.velm.admin" / "server-id"; // the folder is made too
    auto first = load_or_create_server_id(path);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(read_file(path), k_id_file)) << read_file(path);
    EXPECT_EQ(read_file(path), first.value() + "\n");
    EXPECT_EQ(load_or_create_server_id(path).value(), first.value());
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u);

    test::TempDir other;
    EXPECT_NE(load_or_create_server_id(other / "server-id").value(), first.value())
        << "every installation gets its own";
}

TEST(ServerId, AMalformedOrOversizedFileIsReplacedAndAGoodOneWithoutLineBreakKept) {
    const std::string kept = "00112233445566778899aabbccddeeff";
    struct Case {
        const char* name;
        std::string content;
        bool keeps;
    };
    const Case cases[] = {
        {"no line break", kept, true},
        {"upper case", "00112233445566778899AABBCCDDEEFF\n", false},
        {"too short", "0011\n", false},
        {"empty", "", false},
        {"two lines", kept + "\n" + kept + "\n", false},
        {"oversized", std::string(1 << 20, 'a'), false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        write_file(dir / "server-id", c.content);
        auto id = load_or_create_server_id(dir / "server-id");
        ASSERT_TRUE(id) << c.name << ": " << id.error();
        if (c.keeps) {
            EXPECT_EQ(id.value(), kept) << c.name;
            EXPECT_EQ(read_file(dir / "server-id"), c.content) << c.name;
        } else {
            EXPECT_TRUE(std::regex_match(read_file(dir / "server-id"), k_id_file)) << c.name;
            EXPECT_EQ(read_file(dir / "server-id"), id.value() + "\n") << c.name;
        }
    }
}

TEST(ServerId, AFolderInTheWayIsAnErrorNotACrash) {
    test::TempDir dir;
    write_file(dir / "file", "x");
    auto id = load_or_create_server_id(dir / "file" / "server-id");
    EXPECT_FALSE(id);
}

struct Announced {
    std::shared_ptr<test::FakeDiscovery> discovery = std::make_shared<test::FakeDiscovery>();
    std::vector<std::string> said;
    int id_reads = 0;
    std::shared_ptr<ServerAnnouncer> announcer;

    explicit Announced(Result<std::string> id = std::string("0123456789abcdef0123456789abcdef")) {
        announcer = std::make_shared<ServerAnnouncer>(
            discovery, "2.0.0",
            [this, id]() {
                ++id_reads;
                return id;
            },
            [this](std::string_view line) { said.emplace_back(line); });
    }
};

TEST(ServerAnnouncer, AnnouncesTheListenerWithVersionAndIdAndWithdrawsWhenItsProcessEnds) {
    Announced a;
    a.announcer->listening(1);
    auto current = a.discovery->current();
    ASSERT_TRUE(current);
    EXPECT_EQ(*current, (ServiceAnnouncement{
                            "_velm-shop._tcp",
                            4200,
                            {{"version", "2.0.0"}, {"id", "0123456789abcdef0123456789abcdef"}}}));
    a.announcer->listening(1); // a second listen line of the same process
    a.announcer->ended(1);
    EXPECT_FALSE(a.discovery->current());
    // Restarted: announced again, with the identifier read once.
    a.announcer->listening(2);
    a.announcer->ended(2);
    EXPECT_EQ(a.discovery->log(),
              (std::vector<std::string>{"announce _velm-shop._tcp 4200", "withdraw",
                                        "announce _velm-shop._tcp 4200", "withdraw"}));
    EXPECT_EQ(a.id_reads, 1);
    EXPECT_TRUE(a.said.empty());
}

TEST(ServerAnnouncer, ALateListenReportOfAnEndedProcessAnnouncesNothing) {
    Announced a;
    a.announcer->ended(1); // a process that never got its listener up
    a.announcer->listening(1);
    a.announcer->ended(2);
    a.announcer->listening(2);
    EXPECT_FALSE(a.discovery->current());
    EXPECT_EQ(a.discovery->log(), std::vector<std::string>{});
    a.announcer->listening(3);
    a.announcer->ended(2); // an older process's end leaves the newer one announced
    EXPECT_TRUE(a.discovery->current());
}

TEST(ServerAnnouncer, WithoutADaemonOrAnIdentifierItSaysSoOnceAndGoesOn) {
    Announced no_daemon;
    no_daemon.discovery->unavailable = "the discovery daemon (avahi-daemon) is not running";
    for (std::uint64_t start = 1; start <= 3; ++start) {
        no_daemon.announcer->listening(start);
        no_daemon.announcer->ended(start);
    }
    EXPECT_EQ(no_daemon.said,
              std::vector<std::string>{"the shop server is not announced on the network: the "
                                       "discovery daemon (avahi-daemon) is not running"});

    Announced no_id(Error{"Permission denied (os error 13)"});
    no_id.announcer->listening(1);
    no_id.announcer->listening(2);
    EXPECT_EQ(no_id.said, std::vector<std::string>{"the shop server is not announced on the "
                                                   "network: no identifier: Permission denied "
                                                   "(os error 13)"});
    EXPECT_TRUE(no_id.discovery->log().empty());
}

} // namespace
} // namespace velm
