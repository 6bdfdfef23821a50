// The announced shop servers as the page gets them, and a saved choice following its server.
#include "core/shell/discovered_servers.h"

#include "core/identity/config.h"
#include "core/server/announcement_signature.h"
#include "core/shell/commands.h"
#include "tests/core/fake_discovery.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using Kind = CommandOutcome::Kind;
using json = nlohmann::json;

const std::string k_id = "0123456789abcdef0123456789abcdef";
const std::string k_other_id = "fedcba9876543210fedcba9876543210";

FoundService service(std::string host, std::string address, std::uint16_t port,
                     std::vector<ServiceText> text, std::string name = "Shop") {
    return FoundService{std::move(name), std::move(host), std::move(address), port,
                        std::move(text)};
}

// Seven services go in and four entries come out. The second shop-admin record repeats the first
// and merges into it. The record with an empty address and the one with port 0 are dropped. The
// record with an empty host is named by its service name "Printer". The result sorts by byte
// order, so capitals come before lowercase.
TEST(DiscoveredServers, EntriesAreNamedCheckedDedupedAndSorted) {
    // The expected entries show that a malformed id, as in "not-an-id", becomes nullopt rather
    // than dropping the entry.
    std::vector<FoundService> found = {
        service("shop-admin.local", "10.1.0.2", 4200, {{"version", "2.0.0"}, {"id", k_id}}),
        // The same machine seen again on another interface of this one.
        service("shop-admin.local", "10.1.0.2", 4200, {{"id", k_id}}),
        service("Back-Office.local", "10.1.0.3", 80, {{"id", "not-an-id"}}),
        service("bad_name!.local", "10.1.0.4", 4200, {}),
        service("", "10.1.0.5", 4200, {}, "Printer"),
        service("x.local", "", 4200, {}),
        service("y.local", "10.1.0.6", 0, {}),
    };
    auto by_number = discovered_servers(found, false);
    EXPECT_EQ(by_number, (std::vector<DiscoveredServer>{
                             {"Back-Office", "10.1.0.3:80", "http://10.1.0.3", std::nullopt},
                             {"Printer", "10.1.0.5:4200", "http://10.1.0.5:4200", std::nullopt},
                             {"bad_name!", "10.1.0.4:4200", "http://10.1.0.4:4200", std::nullopt},
                             {"shop-admin", "10.1.0.2:4200", "http://10.1.0.2:4200", k_id},
                         }));
    auto by_name = discovered_servers(found, true);
    EXPECT_EQ(by_name, (std::vector<DiscoveredServer>{
                           {"Back-Office", "10.1.0.3:80", "http://back-office.local", std::nullopt},
                           {"Printer", "10.1.0.5:4200", "http://10.1.0.5:4200", std::nullopt},
                           // A name a URL cannot hold as it is goes by its number.
                           {"bad_name!", "10.1.0.4:4200", "http://10.1.0.4:4200", std::nullopt},
                           {"shop-admin", "10.1.0.2:4200", "http://shop-admin.local:4200", k_id},
                       }));
    // Each JSON entry carries name, address, url, id, verified and key in that order, and an
    // unverified entry has a null key.
    auto listed = discovered_servers_json(by_name);
    EXPECT_EQ(
        listed[0].dump(),
        R"({"name":"Back-Office","address":"10.1.0.3:80","url":"http://back-office.local","id":null,)"
        R"("verified":false,"key":null})");
    // The JSON id comes from the fourth entry, the only one whose announced id was well formed.
    EXPECT_EQ(listed[3]["id"], k_id);
}

// Builds a key from a seed of k_ed25519_seed_bytes bytes that all equal fill, so each fill value
// gives a different but repeatable key. A failure is reported before value() is read.
ServerKey key_of(char fill) {
    auto key = server_key_from_seed(std::string(k_ed25519_seed_bytes, fill));
    EXPECT_TRUE(key) << key.error();
    return key.value();
}

// An announcement of id signed by key for the addresses given, found at address.
FoundService signed_service(const ServerKey& key, const std::string& id, std::string address,
                            std::vector<std::string> signed_for, std::uint64_t sequence,
                            std::string host = "shop-admin.local") {
    // The signature covers the id, the signed_for addresses, port 4200 and the sequence number.
    // The address the service is found at is set separately, so a mismatch models an announcement
    // replayed elsewhere.
    auto text = signed_announcement_text(key, id, signed_for, 4200, sequence);
    EXPECT_TRUE(text) << text.error();
    FoundService found{"Shop", std::move(host), std::move(address), 4200, {{"id", id}}};
    // The plain id record comes first and the signed records are appended after it, so the id is
    // present whether or not the signature is read.
    found.text.insert(found.text.end(), text.value().begin(), text.value().end());
    return found;
}

TEST(DiscoveredServers, ThePinnedServerComesFirstThenVerifiedOnesAndImpostorsAreNotVerified) {
    ServerKey admin = key_of('\x01');
    ServerKey impostor = key_of('\x02');
    ServerKey neighbour = key_of('\x03');
    std::vector<FoundService> found = {
        service("aaa-plain.local", "10.1.0.7", 4200, {{"id", k_other_id}}),
        // The admin's identifier under another key, and the admin's own announcement replayed
        // from another address.
        signed_service(impostor, k_id, "10.1.0.3", {"10.1.0.3"}, 99, "laptop.local"),
        signed_service(admin, k_id, "10.1.0.4", {"10.1.0.2"}, 50, "laptop.local"),
        signed_service(neighbour, k_other_id, "10.1.0.8", {"10.1.0.8"}, 5, "back.local"),
        signed_service(admin, k_id, "10.1.0.2", {"10.1.0.2"}, 50),
        // Never offered, whoever signs it.
        signed_service(admin, k_id, "127.0.0.1", {"127.0.0.1"}, 60),
        service("squatter.local", "169.254.9.9", 4200, {{"id", k_id}}),
    };
    // The pin pairs the expected id with the admin's public key text, so only announcements of
    // k_id signed by that key count as pinned.
    auto servers = discovered_servers(found, true, PinnedServer{k_id, admin.public_text});
    std::vector<std::tuple<std::string, bool, bool>> listed; // url, verified, pinned
    for (const auto& s : servers)
        listed.emplace_back(s.url, s.verified, s.pinned);
    // Verified entries use the numeric URL even with names on, while plain entries such as
    // aaa-plain keep their host name.
    EXPECT_EQ(listed, (std::vector<std::tuple<std::string, bool, bool>>{
                          {"http://10.1.0.2:4200", true, true},
                          {"http://10.1.0.8:4200", true, false},
                          {"http://aaa-plain.local:4200", false, false},
                          // Both impostors by the name they share: one choice.
                          {"http://laptop.local:4200", false, false},
                      }));
    // Only a verified entry carries the key and the signed sequence number; the impostor entry at
    // index 3 has no key.
    EXPECT_EQ(servers[0].key, admin.public_text);
    EXPECT_EQ(servers[0].sequence, 50u);
    EXPECT_EQ(servers[0].name, "shop-admin") << "the name is shown, the number is used";
    EXPECT_FALSE(servers[3].key);
    auto entry = discovered_servers_json({servers[0]})[0];
    EXPECT_EQ(entry["verified"], true);
    EXPECT_EQ(entry["key"], admin.public_text);

    // Without a pin a self-signed impostor checks against its own key: the person's choice
    // then pins one of them.
    auto unpinned = discovered_servers({found[1]}, false);
    ASSERT_EQ(unpinned.size(), 1u);
    EXPECT_TRUE(unpinned[0].verified);
    EXPECT_FALSE(unpinned[0].pinned);

    // Expected ranks: 2 for the pinned admin at its signed address, 1 for the verified neighbour,
    // and 0 for everything else. That includes the replay at index 2 and the admin-signed loopback
    // at index 5.
    const std::pair<std::size_t, int> ranks[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 0}};
    for (const auto& [index, rank] : ranks)
        EXPECT_EQ(found_service_rank(found[index], PinnedServer{k_id, admin.public_text}), rank)
            << index;
}

// Each backslash followed by three decimal digits is one byte, and the bytes are read as UTF-8. An
// escaped dot or backslash becomes the character itself. A byte that is not valid UTF-8 becomes
// U+FFFD. An escape that is cut short, above 255, or trailing is kept as written.
TEST(DiscoveredServers, NamesAreDecodedAsPeopleWroteThem) {
    const std::pair<const char*, const char*> cases[] = {
        {"shop-admin", "shop-admin"},
        {"evil-\\226\\128\\174name", "evil-\u202Ename"},
        {"Caf\\195\\169 Ost", "Caf\u00E9 Ost"},
        {"\\208\\154\\208\\176\\209\\129\\209\\129\\208\\176", "\u041A\u0430\u0441\u0441\u0430"},
        {"dot\\.in\\\\label", "dot.in\\label"},
        {"bad\\255byte", "bad\uFFFDbyte"},
        {"cut\\22", "cut\\22"},
        {"big\\999", "big\\999"},
        {"trailing\\", "trailing\\"},
    };
    for (const auto& [escaped, shown] : cases)
        EXPECT_EQ(decoded_service_name(escaped), shown) << escaped;
    // The host decodes to a name holding U+202E. The name is shown decoded, but the host is not
    // one a URL holds as it is, so the numeric address is used.
    auto servers =
        discovered_servers({service("evil-\\226\\128\\174name.local", "10.1.0.2", 4304, {})}, true);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].name, "evil-\u202Ename");
    EXPECT_EQ(servers[0].url, "http://10.1.0.2:4304") << "a name a URL cannot hold";
}

// Accepted hosts are labels of ASCII letters, digits and inner hyphens, ending in .local with an
// optional trailing dot. Leading or trailing hyphens, spaces, empty labels, other endings, percent
// signs, colons and non-ASCII bytes all fall back to the number.
TEST(DiscoveredServers, OnlyNamesThatAUrlHoldsAsTheyAreAreUsed) {
    const std::pair<const char*, bool> cases[] = {
        {"shop.local", true},     {"shop.local.", true},   {"a.b-c.local", true},
        {"-shop.local", false},   {"shop-.local", false},  {"sh op.local", false},
        {"shop..local", false},   {".local", false},       {"shop.example", false},
        {"shop%2f.local", false}, {"shop:1.local", false}, {"sh\xC3\xA9.local", false},
    };
    for (const auto& [host, by_name] : cases) {
        auto servers = discovered_servers({service(host, "10.1.0.2", 4200, {})}, true);
        ASSERT_EQ(servers.size(), 1u) << host;
        // Every case yields exactly one server, so only the URL's form tells whether the name was
        // used.
        EXPECT_EQ(servers[0].url.starts_with("http://10.1.0.2"), !by_name) << host;
    }
    // A 64-character label is rejected here while the shorter labels above pass.
    std::string long_label(64, 'a');
    auto servers = discovered_servers({service(long_label + ".local", "10.1.0.2", 4200, {})}, true);
    EXPECT_EQ(servers[0].url, "http://10.1.0.2:4200");
}

// Each test gets its own home folder for the saved config. Every AppState it builds shares one
// fake discovery, so changing found or unavailable affects later dispatches.
class DiscoveryCommands : public ::testing::Test {
protected:
    AppState state(Role role) {
        AppState s{.role = role, .supervisor = Supervisor{}, .events = nullptr};
        s.discovery = m_discovery;
        return s;
    }

    // The ASSERT only leaves this helper on failure, so the calling test carries on afterwards.
    void save(ShellConfig config) {
        ASSERT_TRUE(save_config_file(app_identity(Role::Client), config));
    }
    // Always reads the client's config, the role that all the follow and save commands here act
    // for.
    ShellConfig saved() const { return load_config(app_identity(Role::Client)); }

    test::IsolatedHome m_home;
    std::shared_ptr<test::FakeDiscovery> m_discovery = std::make_shared<test::FakeDiscovery>();
};

// One fake list is answered for both client and tv roles. The id is passed through because it is
// well formed.
TEST_F(DiscoveryCommands, TheListIsAnsweredToClientAndTvAndRefusedToTheAdmin) {
    m_discovery->found = {service("shop.local", "10.1.0.2", 4200, {{"id", k_id}})};
    for (Role role : {Role::Client, Role::Tv}) {
        AppState s = state(role);
        auto outcome = dispatch_command(s, "discovered_servers", json::object());
        ASSERT_EQ(outcome.kind, Kind::Value);
        EXPECT_EQ(outcome.value["available"], true);
        EXPECT_EQ(outcome.value["servers"].size(), 1u);
        EXPECT_EQ(outcome.value["servers"][0]["address"], "10.1.0.2:4200");
        EXPECT_EQ(outcome.value["servers"][0]["id"], k_id);
    }
    AppState admin = state(Role::Admin);
    auto refused = dispatch_command(admin, "discovered_servers", json::object());
    EXPECT_EQ(refused.kind, Kind::Error);
    EXPECT_EQ(refused.error, "no server discovery on this role");

    // Once unavailable is set, the reply drops the list and does not carry the reason text. A
    // missing discovery object gives the same reply.
    m_discovery->unavailable = "the discovery daemon (avahi-daemon) is not running";
    AppState client = state(Role::Client);
    auto none = dispatch_command(client, "discovered_servers", json::object());
    ASSERT_EQ(none.kind, Kind::Value);
    EXPECT_EQ(none.value.dump(), R"({"available":false,"servers":[]})");
    client.discovery = nullptr;
    EXPECT_EQ(dispatch_command(client, "discovered_servers", json::object()).value.dump(),
              R"({"available":false,"servers":[]})");
}

TEST_F(DiscoveryCommands, AChosenAddressFollowsOnlyANewerAnnouncementSignedByThePinnedKey) {
    ServerKey admin = key_of('\x01');
    ServerKey impostor = key_of('\x02');
    m_discovery->found = {
        signed_service(admin, k_id, "10.1.0.3", {"10.1.0.3"}, 20),
        signed_service(impostor, k_id, "10.1.0.5", {"10.1.0.5"}, 900),
        service("", "10.1.0.6", 4200, {{"id", k_id}}),
        signed_service(admin, k_id, "10.1.0.7", {"10.1.0.3"}, 20),
        signed_service(admin, k_id, "10.1.0.8", {"10.1.0.8"}, 10),
        signed_service(admin, k_id, "127.0.0.1", {"127.0.0.1"}, 30),
        service("", "10.1.0.9", 4300, {{"id", k_other_id}}),
    };
    // Field order is server URL, launch, announced id, announced key, and announced sequence seen.
    ShellConfig chosen{"http://10.1.0.2:4200", ServerLaunch::Bundled, k_id, admin.public_text,
                       std::uint64_t{15}};
    save(chosen);
    AppState s = state(Role::Client);
    const char* not_announced = "the saved server is not announced at that address under its key";
    struct Case {
        json args;
        const char* error;
    };
    const Case refused[] = {
        {json::object(), "invalid arguments for follow_server: `serverUrl` must be a string"},
        {{{"serverUrl", 7}}, "invalid arguments for follow_server: `serverUrl` must be a string"},
        {{{"serverUrl", "http://10.1.0.9:4300"}}, not_announced},
        {{{"serverUrl", "http://10.1.0.4:4200"}}, not_announced},
        {{{"serverUrl", "http://10.1.0.5:4200"}}, not_announced},  // another key
        {{{"serverUrl", "http://10.1.0.6:4200"}}, not_announced},  // unsigned
        {{{"serverUrl", "http://10.1.0.7:4200"}}, not_announced},  // replayed elsewhere
        {{{"serverUrl", "http://127.0.0.1:4200"}}, not_announced}, // never offered
        {{{"serverUrl", "http://10.1.0.8:4200"}},                  // older than seen
         "the saved server's announcement at that address is older than one seen before"},
    };
    for (const auto& c : refused) {
        auto outcome = dispatch_command(s, "follow_server", c.args);
        EXPECT_EQ(outcome.kind, Kind::Error) << c.args.dump();
        EXPECT_EQ(outcome.error, c.error) << c.args.dump();
        // Each refusal must leave the saved config exactly as chosen.
        EXPECT_EQ(saved(), chosen) << c.args.dump();
    }
    auto followed = dispatch_command(s, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}});
    ASSERT_EQ(followed.kind, Kind::Value) << followed.error;
    // Following stores the new URL and raises the seen number from 15 to 20, keeping the launch
    // setting, id and key.
    EXPECT_EQ(saved(), (ShellConfig{"http://10.1.0.3:4200", ServerLaunch::Bundled, k_id,
                                    admin.public_text, std::uint64_t{20}}));
    // The same announcement again, after a restart: nothing newer, nothing followed.
    save(chosen);
    // With 20 already seen, the same announcement at 20 is refused, so a follow needs a strictly
    // greater number.
    ShellConfig later = chosen;
    later.announced_server_seen = 20;
    save(later);
    EXPECT_EQ(dispatch_command(s, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}}).error,
              "the saved server's announcement at that address is older than one seen before");

    // Chosen before announcements were signed: kept, never followed.
    save({"http://10.1.0.2:4200", std::nullopt, k_id});
    EXPECT_EQ(dispatch_command(s, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}}).error,
              "the saved server was chosen before servers signed their announcements, so it is "
              "kept; choose it from the list again to have it followed");
    // A typed address is never replaced.
    save({"http://10.1.0.2:4200", std::nullopt, std::nullopt});
    auto typed = dispatch_command(s, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}});
    EXPECT_EQ(typed.kind, Kind::Error);
    EXPECT_EQ(typed.error, "the saved server address was typed in, so it is kept");
    EXPECT_EQ(saved().server_url, "http://10.1.0.2:4200");

    AppState admin_state = state(Role::Admin);
    EXPECT_EQ(
        dispatch_command(admin_state, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}})
            .error,
        "no server discovery on this role");
}

// Listing first lets the shell see the announcement's sequence 77. save_config then takes that
// number instead of the page's announcedServerSeen of 1. The launch setting stays nullopt because
// none was given.
TEST_F(DiscoveryCommands, ChoosingASignedServerPinsItsKeyAndTheNumberSeenThen) {
    ServerKey admin = key_of('\x01');
    m_discovery->found = {signed_service(admin, k_id, "10.1.0.2", {"10.1.0.2"}, 77),
                          service("", "10.1.0.9", 4200, {})};
    AppState s = state(Role::Client);
    auto listed = dispatch_command(s, "discovered_servers", json::object());
    ASSERT_EQ(listed.kind, Kind::Value);
    EXPECT_EQ(listed.value["servers"][0]["verified"], true);
    EXPECT_EQ(listed.value["servers"][1]["verified"], false);
    // The page's number is never taken: the shell's own view of the announcement decides.
    auto ok = dispatch_command(s, "save_config",
                               {{"config",
                                 {{"serverUrl", "http://10.1.0.2:4200"},
                                  {"announcedServerId", k_id},
                                  {"announcedServerKey", admin.public_text},
                                  {"announcedServerSeen", 1}}}});
    ASSERT_EQ(ok.kind, Kind::Value) << ok.error;
    EXPECT_EQ(saved(), (ShellConfig{"http://10.1.0.2:4200", std::nullopt, k_id, admin.public_text,
                                    std::uint64_t{77}}));
    EXPECT_EQ(dispatch_command(s, "get_config", json::object()).value["announcedServerKey"],
              admin.public_text);
    // After the key is saved, the ranks the fake records are 2 for the admin's announcement and 0
    // for the plain service.
    EXPECT_EQ(m_discovery->ranks, (std::vector<int>{2, 0}));
    // Malformed keys are refused: text that is too short, a number, and the real key with one
    // extra character. The earlier saved URL stays.
    for (const json& key : {json("ABC"), json(5), json(admin.public_text + "0")}) {
        auto refused = dispatch_command(
            s, "save_config",
            {{"config",
              {{"serverUrl", "other"}, {"announcedServerId", k_id}, {"announcedServerKey", key}}}});
        EXPECT_EQ(refused.kind, Kind::Error) << key.dump();
    }
    EXPECT_EQ(saved().server_url, "http://10.1.0.2:4200");
}

// Only an id is sent and no key, and get_config then lists no announcedServerKey field at all.
TEST_F(DiscoveryCommands, SaveConfigKeepsAnIdentifierAndRefusesAMalformedOne) {
    AppState s = state(Role::Client);
    auto ok = dispatch_command(
        s, "save_config",
        {{"config", {{"serverUrl", "http://10.1.0.2:4200"}, {"announcedServerId", k_id}}}});
    ASSERT_EQ(ok.kind, Kind::Value) << ok.error;
    EXPECT_EQ(dispatch_command(s, "get_config", json::object()).value.dump(),
              R"({"role":"client","serverUrl":"http://10.1.0.2:4200","serverLaunch":null,)"
              R"("announcedServerId":"0123456789abcdef0123456789abcdef"})");
    // Malformed ids are refused: uppercase text, a number, and a 33-character id. The save is
    // refused as a whole, so serverUrl "other" is not stored either.
    for (const json& id : {json("ABC"), json(5), json(k_id + "0")}) {
        auto refused = dispatch_command(
            s, "save_config", {{"config", {{"serverUrl", "other"}, {"announcedServerId", id}}}});
        EXPECT_EQ(refused.kind, Kind::Error) << id.dump();
    }
    EXPECT_EQ(saved().server_url, "http://10.1.0.2:4200");
    // A null id clears it, leaving the plain typed-address config with no id or key.
    auto typed = dispatch_command(
        s, "save_config", {{"config", {{"serverUrl", "typed"}, {"announcedServerId", nullptr}}}});
    ASSERT_EQ(typed.kind, Kind::Value);
    EXPECT_EQ(saved(), (ShellConfig{"typed", std::nullopt, std::nullopt}));
}

} // namespace
} // namespace velm
