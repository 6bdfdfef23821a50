// The admin's signing key and the signature an announcement carries: what verifies, what does
// not, and the announcer signing again when its addresses change.
#include "core/server/announcement_signature.h"

#include "core/server/server_announcement.h"
#include "tests/core/fake_discovery.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace velm {
namespace {

using test::read_file;
using test::write_file;

// One id serves both the signed text and the service's id pair, so the two agree unless a case
// changes one.
const std::string k_id = "0123456789abcdef0123456789abcdef";

// Builds a key from a seed of k_ed25519_seed_bytes bytes, each equal to fill. EXPECT is used
// because ASSERT cannot return from a function that returns a value.
ServerKey key_of(char fill) {
    auto key = server_key_from_seed(std::string(k_ed25519_seed_bytes, fill));
    EXPECT_TRUE(key) << key.error();
    return key.value();
}

// Builds a service found at `address` whose text holds version and id, then the pairs signed for
// `signed_addresses`, `port` and `sequence`. Keeping the found address apart from the signed list
// lets a case place the service outside it.
FoundService signed_service(const ServerKey& key, std::string address,
                            std::vector<std::string> signed_addresses, std::uint64_t sequence,
                            std::uint16_t port = 4200) {
    auto text = signed_announcement_text(key, k_id, signed_addresses, port, sequence);
    EXPECT_TRUE(text) << text.error();
    FoundService service{"shop-admin",
                         "shop-admin.local",
                         std::move(address),
                         port,
                         {{"version", "2.0.0"}, {"id", k_id}}};
    service.text.insert(service.text.end(), text.value().begin(), text.value().end());
    return service;
}

// Returns the first pair named `key` by reference so a case can edit it in place. When no pair has
// that name, a failure is recorded and a static spare string takes the edit.
std::string& value_of(FoundService& service, std::string_view key) {
    for (ServiceText& pair : service.text) {
        if (pair.key == key)
            return pair.value;
    }
    ADD_FAILURE() << "no " << key;
    static std::string none;
    return none;
}

// The first call makes the missing folder and a key file of 64 lowercase hex digits and a newline,
// mode 0600. A second call reads back the same public key rather than making another.
TEST(ServerKey, IsMadeOnceOwnerOnlyAndReadBackEveryTimeAfter) {
    test::TempDir dir;
    auto path = dir / "com.velm.admin" / "server-key";
    auto first = load_or_create_server_key(path, {});
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(std::regex_match(read_file(path), std::regex("[0-9a-f]{64}\n")));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(is_server_key_text(first.value().public_text));
    EXPECT_EQ(load_or_create_server_key(path, {}).value().public_text, first.value().public_text);
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file is left beside it";
}

// In every case loading succeeds and the path ends as a well-formed key file. An entry that is not
// a regular file is moved aside with one line said; a malformed regular file is replaced without
// one.
TEST(ServerKey, WhatIsNotARegularFileIsMovedAsideNeverFollowedAndAMalformedOneReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& path, const std::filesystem::path& dir)>
            make;
        bool said;
    };
    const Case cases[] = {
        {"a FIFO nobody writes to",
         [](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, true},
        {"a link to someone's key",
         [](const auto& path, const auto& dir) {
             // The link's target stands for someone else's file and is checked unchanged at the
             // end of the case.
             write_file(dir / "theirs", std::string(64, 'a') + "\n");
             std::filesystem::create_symlink(dir / "theirs", path);
         },
         true},
        {"a folder", [](const auto& path, const auto&) { std::filesystem::create_directory(path); },
         true},
        {"too short", [](const auto& path, const auto&) { write_file(path, "00ff\n"); }, false},
        {"upper case",
         [](const auto& path, const auto&) { write_file(path, std::string(64, 'A') + "\n"); },
         false},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto path = dir / "server-key";
        // make also gets the folder, so the link case can put its target beside the path.
        c.make(path, dir.path());
        std::vector<std::string> said;
        auto key = load_or_create_server_key(
            path, [&](std::string_view line) { said.emplace_back(line); });
        ASSERT_TRUE(key) << c.name << ": " << key.error();
        EXPECT_EQ(said.size(), c.said ? 1u : 0u) << c.name;
        EXPECT_TRUE(std::regex_match(read_file(path), std::regex("[0-9a-f]{64}\n"))) << c.name;
        // The loaded key must differ from the one made from 0xaa bytes, so what the link named did
        // not become the key.
        EXPECT_NE(key.value().public_text, key_of('\xaa').public_text) << c.name;
        if (std::filesystem::exists(dir / "theirs"))
            EXPECT_EQ(read_file(dir / "theirs"), std::string(64, 'a') + "\n") << c.name;
    }
}

// A good announcement verifies at either signed address and reports its key and number. Each
// refused case changes one thing in a fresh copy, and loopback or unsigned announcements never
// verify.
TEST(AnnouncementSignature, VerifiesOnlyItsOwnFieldsAtASignedAddress) {
    ServerKey key = key_of('\x01');
    ServerKey other = key_of('\x02');
    // This is a lambda so each use starts from a fresh announcement signed with number 42.
    auto good = [&] { return signed_service(key, "10.1.0.2", {"10.1.0.2", "192.168.7.4"}, 42); };
    AnnouncementCheck check = check_announcement(good());
    EXPECT_TRUE(check.verified);
    EXPECT_EQ(check.key, key.public_text);
    EXPECT_EQ(check.sequence, 42u);
    FoundService second = good();
    second.address = "192.168.7.4";
    EXPECT_TRUE(check_announcement(second).verified) << "the other signed address";

    struct Case {
        const char* name;
        std::function<void(FoundService&)> change;
    };
    // Each case breaks one thing. In the last one, 042 has the signed value 42 yet is refused, so
    // the number must be written as it was signed.
    const Case refused[] = {
        {"found at an address not signed", [](auto& s) { s.address = "10.1.0.3"; }},
        {"another port", [](auto& s) { s.port = 4300; }},
        {"another id", [](auto& s) { value_of(s, "id") = std::string(32, 'f'); }},
        {"a number raised", [](auto& s) { value_of(s, "seq") = "43"; }},
        {"an address added", [](auto& s) { value_of(s, "addr") += ",10.1.0.3"; }},
        {"another key", [&](auto& s) { value_of(s, "key") = other.public_text; }},
        {"a signature cut", [](auto& s) { value_of(s, "sig").pop_back(); }},
        {"a signature changed", [](auto& s) { value_of(s, "sig")[0] ^= 1; }},
        {"no signature",
         [](auto& s) { std::erase_if(s.text, [](auto& p) { return p.key == "sig"; }); }},
        {"a second signature",
         [&](auto& s) {
             // The good signature stays and only a duplicate sig pair is added; that alone must be
             // refused.
             s.text.push_back({"sig", std::string(128, '0')});
         }},
        {"a number with a leading zero", [](auto& s) { value_of(s, "seq") = "042"; }},
    };
    for (const auto& c : refused) {
        FoundService service = good();
        c.change(service);
        EXPECT_FALSE(check_announcement(service).verified) << c.name;
    }
    // Signed for loopback, found at loopback: never offered, never verified.
    EXPECT_FALSE(check_announcement(signed_service(key, "127.0.0.1", {"127.0.0.1"}, 1)).verified);
    // Unsigned, as older admins announce.
    FoundService plain{"shop", "shop.local", "10.1.0.2", 4200, {{"id", k_id}}};
    EXPECT_FALSE(check_announcement(plain).verified);
}

// Twenty offered addresses are cut to k_max_announced_addresses. Even with that many addresses and
// the largest 64-bit number, each key, '=' and value fit the 255 bytes a DNS-SD TXT string can
// hold.
TEST(AnnouncementSignature, EveryStringFitsInDnsSdsAndOnlyOfferedAddressesAreAnnounced) {
    std::vector<std::string> many;
    for (int i = 1; i <= 20; ++i)
        many.push_back("192.168.100." + std::to_string(100 + i));
    auto addresses = announced_addresses(many);
    EXPECT_EQ(addresses.size(), k_max_announced_addresses);
    auto text = signed_announcement_text(key_of('\x03'), k_id, addresses, 4200,
                                         std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(text);
    for (const ServiceText& pair : text.value())
        EXPECT_LE(pair.key.size() + 1 + pair.value.size(), 255u) << pair.key;

    EXPECT_EQ(announced_addresses({"127.0.0.1", "10.0.0.5", "169.254.3.4", "10.0.0.5",
                                   "224.0.0.251", "0.0.0.0", "192.168.1.9"}),
              (std::vector<std::string>{"10.0.0.5", "192.168.1.9"}));
    const std::pair<const char*, bool> offered[] = {
        {"10.233.1.2", true},
        {"192.168.1.50", true},
        {"172.16.0.1", true},
        {"127.0.0.1", false},
        {"127.8.9.10", false},
        {"169.254.1.1", false},
        {"224.0.0.251", false},
        {"239.255.255.250", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"240.0.0.1", false},
        {"010.0.0.1", false},
        {"10.0.0", false},
        {"10.0.0.256", false},
        {"10.0.0.1 ", false},
        {"shop.local", false},
        {"", false},
        {"::1", false},
    };
    for (const auto& [address, expected] : offered)
        EXPECT_EQ(is_offered_ipv4(address), expected) << address;
}

// listening(1) announces a signature over the current addresses, with the clock, 1000, as its
// number. A refresh without a change adds nothing to the discovery log; a change signs again.
TEST(ServerAnnouncer, SignsItsAddressesAndSignsAgainWithAGreaterNumberWhenTheyChange) {
    auto discovery = std::make_shared<test::FakeDiscovery>();
    std::vector<std::string> addresses = {"10.1.0.2", "127.0.0.1"};
    std::uint64_t clock = 1000;
    ServerKey key = key_of('\x05');
    int key_reads = 0;
    ServerAnnouncer announcer(
        discovery, "2.0.0", [] { return Result<std::string>(k_id); }, [](std::string_view) {},
        AnnouncementSigning{
            .key = [&]() -> Result<ServerKey> {
                ++key_reads;
                return key;
            },
            .addresses = [&] { return announced_addresses(addresses); },
            .clock = [&] { return clock; },
        });
    // Rebuilds what a client would find: the fake discovery's current port and text, seen at a
    // chosen address.
    auto found_at = [&](std::string address) {
        auto current = discovery->current();
        EXPECT_TRUE(current);
        return check_announcement(
            FoundService{"shop", "shop.local", std::move(address), current->port, current->text});
    };
    announcer.listening(1);
    EXPECT_TRUE(found_at("10.1.0.2").verified);
    EXPECT_EQ(found_at("10.1.0.2").sequence, 1000u);
    EXPECT_FALSE(found_at("10.1.0.3").verified);

    announcer.refresh_addresses(); // nothing changed: nothing announced again
    EXPECT_EQ(discovery->log().size(), 1u);
    addresses = {"10.1.0.3"};
    clock = 900; // a clock set back still gives a greater number
    // Here the clock, 900, is below the last number, 1000, and the new number becomes 1000 + 1 =
    // 1001.
    announcer.refresh_addresses();
    EXPECT_FALSE(found_at("10.1.0.2").verified);
    EXPECT_TRUE(found_at("10.1.0.3").verified);
    EXPECT_EQ(found_at("10.1.0.3").sequence, 1001u);
    // Both signings used a single read of the key.
    EXPECT_EQ(key_reads, 1);

    announcer.ended(1);
    addresses = {"10.1.0.4"};
    announcer.refresh_addresses(); // withdrawn: stays withdrawn
    EXPECT_FALSE(discovery->current());
}

// When the key callback fails, the announcer announces only version and id. The line naming the
// error is said once, even across a second listening.
TEST(ServerAnnouncer, WithoutAKeyItAnnouncesUnsignedAndSaysSoOnce) {
    auto discovery = std::make_shared<test::FakeDiscovery>();
    std::vector<std::string> said;
    ServerAnnouncer announcer(
        discovery, "2.0.0", [] { return Result<std::string>(k_id); },
        [&](std::string_view line) { said.emplace_back(line); },
        AnnouncementSigning{
            .key = []() -> Result<ServerKey> { return Error{"libsodium.so.23: not found"}; },
            .addresses = [] { return std::vector<std::string>{"10.1.0.2"}; },
            .clock = [] { return std::uint64_t{1}; },
        });
    announcer.listening(1);
    ASSERT_TRUE(discovery->current());
    EXPECT_EQ(discovery->current()->text,
              (std::vector<ServiceText>{{"version", "2.0.0"}, {"id", k_id}}));
    // A second listening after ended(1) must not say the line again.
    announcer.ended(1);
    announcer.listening(2);
    EXPECT_EQ(said, std::vector<std::string>{
                        "the shop server is announced unsigned, so no client can follow it to a "
                        "new address: no signing key: libsodium.so.23: not found"});
}

} // namespace
} // namespace velm
