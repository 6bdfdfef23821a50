// shell-config.json: what reads as a record, what reads as empty, and the exact bytes saved.
#include "core/identity/config.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using test::IsolatedHome;
using test::read_file;
using test::write_file;

// Every test here uses the TV role's identity, so every path lies under the TV identifier.
const AppIdentity& tv() {
    return app_identity(Role::Tv);
}

// One parse case: a label for failure messages, the JSON text, and the record it must yield.
struct ReadCase {
    const char* name;
    std::string text;
    ShellConfig expected;
};

TEST(ConfigRead, TextsThatHoldTheRecordReadAsThatRecord) {
    const ReadCase cases[] = {
        {"written layout",
         "{\n  \"serverUrl\": \"http://192.168.1.50:4200\",\n  \"serverLaunch\": null\n}",
         {"http://192.168.1.50:4200", std::nullopt}},
        {"launch only", R"({"serverLaunch":"bundled"})", {std::nullopt, ServerLaunch::Bundled}},
        {"dev, other order", R"({"serverLaunch":"dev","serverUrl":"x"})", {"x", ServerLaunch::Dev}},
        {"empty object", "{}", {}},
        {"both null", R"({"serverUrl":null,"serverLaunch":null})", {}},
        {"extra key ignored", R"({"comment":{"a":[1,2]},"serverUrl":"u"})", {"u", std::nullopt}},
        {"empty url kept", R"({"serverUrl":""})", {"", std::nullopt}},
        {"white space around", " \r\n\t{\"serverUrl\":\"u\"}\n\n ", {"u", std::nullopt}},
        {"escapes and UTF-8",
         R"({"serverUrl":"a\"b\\c\u00e9\n"})",
         {"a\"b\\c\xC3\xA9\n", std::nullopt}},
    };
    for (const auto& c : cases) {
        auto parsed = parse_config_text(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.name;
        EXPECT_EQ(*parsed, c.expected) << c.name;
    }
}

// Each text must give an empty optional, not a partly read record. The parser refuses a byte-order
// mark, comments, trailing commas, text or a second object after the first, duplicate keys even
// inside an ignored member, wrongly typed values, "Bundled" and "auto" as launch values, and
// invalid UTF-8 even in a key it would skip.
TEST(ConfigRead, BrokenTextsReadAsTheEmptyRecord) {
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"not JSON", "serverUrl=http://x"},
        {"truncated", R"({"serverUrl":"http://x")"},
        {"array", R"([{"serverUrl":"u"}])"},
        {"string", R"("http://x")"},
        {"null", "null"},
        {"duplicate key", R"({"serverUrl":"a","serverUrl":"b"})"},
        {"duplicate nested key", R"({"serverUrl":"a","x":{"k":1,"k":2}})"},
        {"url is a number", R"({"serverUrl":4200})"},
        {"url is an object", R"({"serverUrl":{}})"},
        {"launch capitalised", R"({"serverUrl":"u","serverLaunch":"Bundled"})"},
        {"launch unknown", R"({"serverLaunch":"auto"})"},
        {"launch is a bool", R"({"serverLaunch":true})"},
        {"text after the object", R"({"serverUrl":"u"} x)"},
        {"second object", R"({"serverUrl":"u"}{})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"serverUrl\":\"u\"}"},
        {"invalid UTF-8 in a string", "{\"serverUrl\":\"\xC3\x28\"}"},
        {"invalid UTF-8 in an ignored key", "{\"x\xFF\":1,\"serverUrl\":\"u\"}"},
        {"comment", "{/* c */\"serverUrl\":\"u\"}"},
        {"trailing comma", R"({"serverUrl":"u",})"},
    };
    // Rows are label and text; the label is streamed so a failing row names itself.
    for (const auto& [name, text] : cases)
        EXPECT_FALSE(parse_config_text(text).has_value()) << name;
}

// A missing file reads as the empty record, and reading must not create the config folder.
TEST(ConfigRead, MissingFileAndFolderReadEmptyAndCreateNothing) {
    IsolatedHome home;
    EXPECT_EQ(load_config(tv()), ShellConfig{});
    EXPECT_FALSE(std::filesystem::exists(home.config()));
}

// load_config turns any parse failure into the empty record. The wrong letter case in serverLaunch
// therefore also discards the valid serverUrl, and correcting the case brings both fields back.
TEST(ConfigRead, BrokenFileOnDiskReadsEmpty) {
    IsolatedHome home;
    write_file(config_path(tv()).value(), R"({"serverUrl":"u","serverLaunch":"Dev"})");
    EXPECT_EQ(load_config(tv()), ShellConfig{});
    write_file(config_path(tv()).value(), R"({"serverUrl":"u","serverLaunch":"dev"})");
    EXPECT_EQ(load_config(tv()), (ShellConfig{"u", ServerLaunch::Dev}));
}

// A directory at the file's path reads as the empty record instead of failing.
TEST(ConfigRead, AFolderInPlaceOfTheFileReadsEmpty) {
    IsolatedHome home;
    std::filesystem::create_directories(config_path(tv()).value());
    EXPECT_EQ(load_config(tv()), ShellConfig{});
}

// A 100 MiB URL is far over k_max_config_bytes, so saving fails with a fixed message. The record
// saved before stays on disk and still loads.
TEST(ConfigSave, RefusesARecordTheReaderWouldNotReadBack) {
    IsolatedHome home;
    ASSERT_TRUE(save_config_file(tv(), {"http://10.0.0.2:4200", std::nullopt}).ok());
    auto result = save_config_file(tv(), {std::string(100 << 20, 'u'), std::nullopt});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "the configuration is too large to be saved");
    EXPECT_EQ(load_config(tv()), (ShellConfig{"http://10.0.0.2:4200", std::nullopt}));
}

// The path is config_home()/identifier/shell-config.json. Without XDG_CONFIG_HOME it falls back to
// $HOME/.config. Without HOME as well, config_path and save_config_file report "unknown path",
// while load_config still returns the empty record.
TEST(ConfigPath, ComposesConfigHomeIdentifierAndFileName) {
    IsolatedHome home;
    EXPECT_EQ(config_path(tv()).value(),
              home.config() / std::string(tv().identifier) / "shell-config.json");
    // Where known folders do not follow the environment variables, the fallback steps cannot be
    // forced, so the rest is skipped.
    if (!test::known_folders_follow_environment())
        GTEST_SKIP() << "the Windows known folders cannot be made undeterminable from a test";
    test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(config_path(tv()).value(),
              home.home() / ".config" / std::string(tv().identifier) / "shell-config.json");
    test::ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(config_path(tv()).error(), "unknown path");
    EXPECT_EQ(load_config(tv()), ShellConfig{});
    EXPECT_EQ(save_config_file(tv(), {}).error(), "unknown path");
}

TEST(ConfigSave, WritesTheExactLayout) {
    const std::pair<ShellConfig, std::string> cases[] = {
        {{"http://192.168.1.50:4200", std::nullopt},
         "{\n  \"serverUrl\": \"http://192.168.1.50:4200\",\n  \"serverLaunch\": null\n}"},
        {{"", std::nullopt}, "{\n  \"serverUrl\": \"\",\n  \"serverLaunch\": null\n}"},
        {{std::nullopt, ServerLaunch::Bundled},
         "{\n  \"serverUrl\": null,\n  \"serverLaunch\": \"bundled\"\n}"},
        {{"u", ServerLaunch::Dev}, "{\n  \"serverUrl\": \"u\",\n  \"serverLaunch\": \"dev\"\n}"},
        {{"q\"b\\s\n\t\x01\x1f/", std::nullopt},
         "{\n  \"serverUrl\": \"q\\\"b\\\\s\\n\\t\\u0001\\u001f/\",\n  \"serverLaunch\": null\n}"},
        {{"http://caf\xC3\xA9.example/\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},
         "{\n  \"serverUrl\": \"http://caf\xC3\xA9.example/\xE2\x82\xAC\xF0\x9F\x98\x80\",\n  "
         "\"serverLaunch\": null\n}"},
    };
    // All cases share one home, so each save overwrites the file written by the case before it.
    IsolatedHome home;
    for (const auto& [config, bytes] : cases) {
        ASSERT_TRUE(save_config_file(tv(), config).ok());
        EXPECT_EQ(read_file(config_path(tv()).value()), bytes);
        EXPECT_EQ(load_config(tv()), config) << "round trip of " << bytes;
    }
}

// The identifier is written as a further key after serverLaunch, only because it is set here.
// config_answer carries it as well, and loading gives back the same record.
TEST(ConfigChoice, AnAnnouncedServersIdentifierIsAFifthLineThatNeverCostsTheAddress) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    IsolatedHome home;
    ShellConfig chosen{"http://10.1.0.2:4200", std::nullopt, id};
    ASSERT_TRUE(save_config_file(tv(), chosen).ok());
    EXPECT_EQ(read_file(config_path(tv()).value()),
              "{\n  \"serverUrl\": \"http://10.1.0.2:4200\",\n  \"serverLaunch\": null,\n  "
              "\"announcedServerId\": \"" +
                  id + "\"\n}");
    EXPECT_EQ(load_config(tv()), chosen);
    EXPECT_EQ(config_answer(Role::Tv, chosen).dump(),
              R"({"role":"tv","serverUrl":"http://10.1.0.2:4200","serverLaunch":null,)"
              R"("announcedServerId":"0123456789abcdef0123456789abcdef"})");

    // What an older shell reads from it: an extra key, ignored.
    auto older = parse_config_text(R"({"serverUrl":"u","serverLaunch":"dev","future":"x"})");
    // An extra key from a newer writer is skipped, and the record reads with no identifier.
    EXPECT_EQ(older, (ShellConfig{"u", ServerLaunch::Dev, std::nullopt}));
    // A broken identifier is only a lost hint.
    for (const char* value :
         {R"("ABC")", "7", "null", R"("0123456789ABCDEF0123456789ABCDEF")", "{}"}) {
        // Lowercase, wrongly sized, uppercase, numeric, null or object values each drop only the
        // identifier, while the URL still reads. The one identifier accepted in these tests is 32
        // lowercase hex digits.
        auto text = std::string(R"({"serverUrl":"u","announcedServerId":)") + value + "}";
        EXPECT_EQ(parse_config_text(text), (ShellConfig{"u", std::nullopt, std::nullopt})) << text;
    }
}

// The 64-character key and the seen number follow the identifier in the file. config_answer passes
// the key on but leaves the seen number out.
TEST(ConfigChoice, ThePinnedKeyAndTheNumberSeenStandBesideTheIdentifierAndAreOnlyHints) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string key(64, 'b');
    IsolatedHome home;
    ShellConfig chosen{"http://10.1.0.2:4200", std::nullopt, id, key, std::uint64_t{1766000000123}};
    ASSERT_TRUE(save_config_file(tv(), chosen).ok());
    EXPECT_EQ(read_file(config_path(tv()).value()),
              "{\n  \"serverUrl\": \"http://10.1.0.2:4200\",\n  \"serverLaunch\": null,\n  "
              "\"announcedServerId\": \"" +
                  id + "\",\n  \"announcedServerKey\": \"" + key +
                  "\",\n  \"announcedServerSeen\": 1766000000123\n}");
    EXPECT_EQ(load_config(tv()), chosen);
    EXPECT_EQ(config_answer(Role::Tv, chosen)["announcedServerKey"], key);
    EXPECT_FALSE(config_answer(Role::Tv, chosen).contains("announcedServerSeen"));

    // The members go between braces, paired with the record they must read as.
    struct Case {
        std::string members;
        ShellConfig read;
    };
    const std::string with_id = R"("serverUrl":"u","announcedServerId":")" + id + "\"";
    // The hints form a chain. Without an identifier, key and seen are both dropped. An uppercase
    // or non-string key is dropped, and seen goes with it. A negative or quoted seen is dropped
    // while the key stays. Only id, a valid key and seen 5 together read as all five fields.
    const Case cases[] = {
        {R"("serverUrl":"u","announcedServerKey":")" + key + R"(","announcedServerSeen":5)",
         {"u", std::nullopt, std::nullopt}},
        {with_id + R"(,"announcedServerKey":")" + std::string(64, 'B') + "\"",
         {"u", std::nullopt, id}},
        {with_id + R"(,"announcedServerKey":7,"announcedServerSeen":5)", {"u", std::nullopt, id}},
        {with_id + R"(,"announcedServerKey":")" + key + R"(","announcedServerSeen":-5)",
         {"u", std::nullopt, id, key}},
        {with_id + R"(,"announcedServerKey":")" + key + R"(","announcedServerSeen":"5")",
         {"u", std::nullopt, id, key}},
        {with_id + R"(,"announcedServerKey":")" + key + R"(","announcedServerSeen":5)",
         {"u", std::nullopt, id, key, std::uint64_t{5}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_config_text("{" + c.members + "}"), c.read) << c.members;
    // The file's rules hold for the new keys too.
    EXPECT_FALSE(parse_config_text("{" + with_id + R"(,"announcedServerKey":")" + key +
                                   R"(","announcedServerKey":")" + key + "\"}"));
}

// Saving creates the missing folders. Exactly one entry left in the folder means any intermediate
// file used while writing has been removed.
TEST(ConfigSave, CreatesMissingFoldersAndLeavesNoTemporaryFile) {
    IsolatedHome home;
    ASSERT_FALSE(std::filesystem::exists(home.config()));
    ASSERT_TRUE(save_config_file(tv(), {"http://192.168.1.50:4200", std::nullopt}).ok());
    auto folder = config_path(tv()).value().parent_path();
    int entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder))
        ++entries;
    EXPECT_EQ(entries, 1);
}

// Reading drops the unknown "comment" key, so saving the edited record writes only known keys.
// serverLaunch survives because it was part of the record passed in.
TEST(ConfigSave, ExtraKeysAreDroppedAndLaunchKeptOnlyWhenPassed) {
    IsolatedHome home;
    write_file(config_path(tv()).value(), R"({"comment":"hi","serverLaunch":"bundled"})");
    ShellConfig read = load_config(tv());
    EXPECT_EQ(read, (ShellConfig{std::nullopt, ServerLaunch::Bundled}));
    read.server_url = "http://10.0.0.2:4200";
    ASSERT_TRUE(save_config_file(tv(), read).ok());
    EXPECT_EQ(read_file(config_path(tv()).value()),
              "{\n  \"serverUrl\": \"http://10.0.0.2:4200\",\n  \"serverLaunch\": \"bundled\"\n}");
}

// Two failure paths are checked. A folder at the target path yields the platform's error text and
// the folder stays. A plain file where the config folder belongs stops folder creation, and its
// content "old" is untouched.
TEST(ConfigSave, UnwritableTargetGivesTheOsErrorAndKeepsTheOldFile) {
    IsolatedHome home;
    auto path = config_path(tv()).value();

    // A folder where the file should be: opening it for writing fails.
    std::filesystem::create_directories(path);
    auto result = save_config_file(tv(), {"u", std::nullopt});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), test::folder_in_the_way_text());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::filesystem::remove(path);

    // A file where the folder should be: the folder cannot be created.
    std::filesystem::remove_all(home.config());
    write_file(home.config(), "old");
    result = save_config_file(tv(), {"u", std::nullopt});
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(test::is_file_in_the_way_text(result.error())) << result.error();
    EXPECT_EQ(read_file(home.config()), "old");
}

// The answer starts with "role", then serverUrl and serverLaunch, using null where unset. The
// announced-server keys appear only when set, as the tests above show.
TEST(ConfigAnswer, PutsRoleFirstAndNullsForUnsetFields) {
    EXPECT_EQ(config_answer(Role::Tv, {}).dump(),
              R"({"role":"tv","serverUrl":null,"serverLaunch":null})");
    EXPECT_EQ(config_answer(Role::Admin, {"u", ServerLaunch::Bundled}).dump(),
              R"({"role":"admin","serverUrl":"u","serverLaunch":"bundled"})");
}

} // namespace
} // namespace velm
