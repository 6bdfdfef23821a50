// The announced shop servers as the page gets them, and a saved choice following its server.
#include "core/shell/discovered_servers.h"

#include "core/identity/config.h"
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

TEST(DiscoveredServers, EntriesAreNamedCheckedDedupedAndSorted) {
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
    auto listed = discovered_servers_json(by_name);
    EXPECT_EQ(
        listed[0].dump(),
        R"({"name":"Back-Office","address":"10.1.0.3:80","url":"http://back-office.local","id":null})");
    EXPECT_EQ(listed[3]["id"], k_id);
}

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
        EXPECT_EQ(servers[0].url.starts_with("http://10.1.0.2"), !by_name) << host;
    }
    std::string long_label(64, 'a');
    auto servers = discovered_servers({service(long_label + ".local", "10.1.0.2", 4200, {})}, true);
    EXPECT_EQ(servers[0].url, "http://10.1.0.2:4200");
}

class DiscoveryCommands : public ::testing::Test {
protected:
    AppState state(Role role) {
        AppState s{.role = role, .supervisor = Supervisor{}, .events = nullptr};
        s.discovery = m_discovery;
        return s;
    }

    void save(ShellConfig config) {
        ASSERT_TRUE(save_config_file(app_identity(Role::Client), config));
    }
    ShellConfig saved() const { return load_config(app_identity(Role::Client)); }

    test::IsolatedHome m_home;
    std::shared_ptr<test::FakeDiscovery> m_discovery = std::make_shared<test::FakeDiscovery>();
};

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

    m_discovery->unavailable = "the discovery daemon (avahi-daemon) is not running";
    AppState client = state(Role::Client);
    auto none = dispatch_command(client, "discovered_servers", json::object());
    ASSERT_EQ(none.kind, Kind::Value);
    EXPECT_EQ(none.value.dump(), R"({"available":false,"servers":[]})");
    client.discovery = nullptr;
    EXPECT_EQ(dispatch_command(client, "discovered_servers", json::object()).value.dump(),
              R"({"available":false,"servers":[]})");
}

TEST_F(DiscoveryCommands, AChosenAddressFollowsItsServerOnlyToWhereThatServerIsAnnounced) {
    m_discovery->found = {
        service("", "10.1.0.3", 4200, {{"id", k_id}}),
        service("", "10.1.0.9", 4300, {{"id", k_other_id}}),
    };
    save({"http://10.1.0.2:4200", ServerLaunch::Bundled, k_id});
    AppState s = state(Role::Client);
    struct Case {
        json args;
        const char* error; // nullptr: followed
    };
    const Case refused[] = {
        {json::object(), "invalid arguments for follow_server: `serverUrl` must be a string"},
        {{{"serverUrl", 7}}, "invalid arguments for follow_server: `serverUrl` must be a string"},
        {{{"serverUrl", "http://10.1.0.9:4300"}},
         "the saved server is not announced at that address"},
        {{{"serverUrl", "http://10.1.0.4:4200"}},
         "the saved server is not announced at that address"},
    };
    for (const auto& c : refused) {
        auto outcome = dispatch_command(s, "follow_server", c.args);
        EXPECT_EQ(outcome.kind, Kind::Error) << c.args.dump();
        EXPECT_EQ(outcome.error, c.error) << c.args.dump();
        EXPECT_EQ(saved().server_url, "http://10.1.0.2:4200");
    }
    auto followed = dispatch_command(s, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}});
    ASSERT_EQ(followed.kind, Kind::Value) << followed.error;
    EXPECT_EQ(saved(), (ShellConfig{"http://10.1.0.3:4200", ServerLaunch::Bundled, k_id}));

    // A typed address is never replaced.
    save({"http://10.1.0.2:4200", std::nullopt, std::nullopt});
    auto typed = dispatch_command(s, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}});
    EXPECT_EQ(typed.kind, Kind::Error);
    EXPECT_EQ(typed.error, "the saved server address was typed in, so it is kept");
    EXPECT_EQ(saved().server_url, "http://10.1.0.2:4200");

    AppState admin = state(Role::Admin);
    EXPECT_EQ(
        dispatch_command(admin, "follow_server", {{"serverUrl", "http://10.1.0.3:4200"}}).error,
        "no server discovery on this role");
}

TEST_F(DiscoveryCommands, SaveConfigKeepsAnIdentifierAndRefusesAMalformedOne) {
    AppState s = state(Role::Client);
    auto ok = dispatch_command(
        s, "save_config",
        {{"config", {{"serverUrl", "http://10.1.0.2:4200"}, {"announcedServerId", k_id}}}});
    ASSERT_EQ(ok.kind, Kind::Value) << ok.error;
    EXPECT_EQ(dispatch_command(s, "get_config", json::object()).value.dump(),
              R"({"role":"client","serverUrl":"http://10.1.0.2:4200","serverLaunch":null,)"
              R"("announcedServerId":"0123456789abcdef0123456789abcdef"})");
    for (const json& id : {json("ABC"), json(5), json(k_id + "0")}) {
        auto refused = dispatch_command(
            s, "save_config", {{"config", {{"serverUrl", "other"}, {"announcedServerId", id}}}});
        EXPECT_EQ(refused.kind, Kind::Error) << id.dump();
    }
    EXPECT_EQ(saved().server_url, "http://10.1.0.2:4200");
    auto typed = dispatch_command(
        s, "save_config", {{"config", {{"serverUrl", "typed"}, {"announcedServerId", nullptr}}}});
    ASSERT_EQ(typed.kind, Kind::Value);
    EXPECT_EQ(saved(), (ShellConfig{"typed", std::nullopt, std::nullopt}));
}

} // namespace
} // namespace velm
