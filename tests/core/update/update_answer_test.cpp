// The update endpoint's placeholders and the update server's answer.
#include "core/update/answer.h"
#include "core/update/minisign.h"
#include "core/update/settings.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// Every case fills target "linux", arch "x86_64" and version "2.0.0". Only the exact forms
// {{target}}, {{arch}} and {{current_version}} are replaced, a repeated one is replaced each time,
// and malformed braces such as "{{ arch }}" or "{{target}/" pass through untouched. In
// "{{{{target}}}}" the inner "{{target}}" is found and filled, which leaves the outer braces
// standing as "{{linux}}".
TEST(UpdateSettings, PlaceholdersAreFilledWhereverTheyStand) {
    struct Case {
        const char* endpoint;
        const char* expected;
    };
    const Case cases[] = {
        {"https://u.example/shop/tv/{{target}}/{{arch}}/{{current_version}}",
         "https://u.example/shop/tv/linux/x86_64/2.0.0"},
        {"https://u.example/{{arch}}-{{arch}}?v={{current_version}}",
         "https://u.example/x86_64-x86_64?v=2.0.0"},
        {"https://u.example/latest.json", "https://u.example/latest.json"},
        {"https://u.example/{{target}/{target}}/{{ arch }}",
         "https://u.example/{{target}/{target}}/{{ arch }}"},
        {"https://u.example/{{{{target}}}}", "https://u.example/{{linux}}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fill_endpoint(c.endpoint, "linux", "x86_64", "2.0.0"), c.expected) << c.endpoint;
    // A value that looks like a placeholder is not filled again.
    EXPECT_EQ(fill_endpoint("https://u/{{target}}/{{arch}}", "{{arch}}", "a", "v"),
              "https://u/{{arch}}/a");
}

// For each role, the built-in settings must give an https endpoint that carries the version
// placeholder, and a public key of an exact text length that read_minisign_public_key accepts.
TEST(UpdateSettings, EveryRoleIsBuiltWithAnHttpsEndpointAndAReadableKey) {
    for (Role role : {Role::Admin, Role::Client, Role::Tv}) {
        const UpdateSettings& settings = update_settings(role);
        EXPECT_TRUE(settings.endpoint.starts_with("https://")) << settings.endpoint;
        EXPECT_NE(settings.endpoint.find("{{current_version}}"), std::string_view::npos);
        EXPECT_EQ(settings.public_key.size(), 152u);
        EXPECT_TRUE(read_minisign_public_key(settings.public_key).ok());
    }
    // Only the Tv role's endpoint is pinned to a path: the shop's tv segment followed by all three
    // placeholders in order.
    EXPECT_NE(
        update_settings(Role::Tv).endpoint.find("/shop/tv/{{target}}/{{arch}}/{{current_version}}"),
        std::string_view::npos);
    // The platform key is target and arch joined by a hyphen; read_update_answer looks this key up
    // under "platforms" in the tests below.
    EXPECT_EQ(update_platform_key("linux", "x86_64"), "linux-x86_64");
}

// With a "platforms" object, the entry under the requested key supplies url and signature, while
// version, notes and pub_date come from the top level; the windows entry is ignored.
TEST(UpdateAnswer, ReadsThePlatformEntryOrTheTopLevelPackage) {
    auto offer =
        read_update_answer(R"({"version":"2.1.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://u/w","signature":"W"},
                     "linux-x86_64":{"url":"https://u/l","signature":"L"}}})",
                           "linux-x86_64");
    ASSERT_TRUE(offer.ok()) << offer.error();
    EXPECT_EQ(offer.value().version, "2.1.0");
    EXPECT_EQ(offer.value().notes, "Fixes");
    EXPECT_EQ(offer.value().pub_date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(offer.value().url, "https://u/l");
    EXPECT_EQ(offer.value().signature, "L");

    // Without "platforms", url and signature are read at the top level; notes and pub_date are
    // optional and stay empty when absent, and a prerelease suffix on the version is accepted.
    auto top = read_update_answer(R"({"version":"2.0.1-rc.1","url":"https://u/p","signature":"S"})",
                                  "linux-x86_64");
    ASSERT_TRUE(top.ok()) << top.error();
    EXPECT_EQ(top.value().url, "https://u/p");
    EXPECT_FALSE(top.value().notes.has_value());
    EXPECT_FALSE(top.value().pub_date.has_value());

    // The platform entry wins over a top-level package.
    auto both = read_update_answer(R"({"version":"3.0.0","url":"https://u/top","signature":"T",
        "platforms":{"linux-x86_64":{"url":"https://u/entry","signature":"E"}}})",
                                   "linux-x86_64");
    ASSERT_TRUE(both.ok());
    EXPECT_EQ(both.value().url, "https://u/entry");
}

// Each body must fail: not a JSON object, a missing, numeric or two-part version, a missing url or
// signature, an empty signature, a url that is not https, a platforms object that lacks the
// requested key (even an empty one beside a usable top-level package, because present platforms
// take precedence), an entry that is not an object, platforms as an array, and truncated JSON.
TEST(UpdateAnswer, RefusesWhatIsNotAUsableAnswer) {
    const char* bad[] = {
        "",
        "not json",
        "[]",
        R"("2.1.0")",
        R"({"url":"https://u/p","signature":"S"})",
        R"({"version":2,"url":"https://u/p","signature":"S"})",
        R"({"version":"2.1","url":"https://u/p","signature":"S"})",
        R"({"version":"2.1.0","signature":"S"})",
        R"({"version":"2.1.0","url":"https://u/p"})",
        R"({"version":"2.1.0","url":"https://u/p","signature":""})",
        R"({"version":"2.1.0","url":"http://u/p","signature":"S"})",
        R"({"version":"2.1.0","url":"file:///etc/passwd","signature":"S"})",
        R"({"version":"2.1.0","platforms":{"windows-x86_64":{"url":"https://u/w","signature":"W"}}})",
        R"({"version":"2.1.0","url":"https://u/p","signature":"S","platforms":{}})",
        R"({"version":"2.1.0","platforms":{"linux-x86_64":"https://u/l"}})",
        R"({"version":"2.1.0","platforms":[]})",
        R"({"version":"2.1.0","url":"https://u/p","signature":"S")",
    };
    for (const char* body : bad)
        EXPECT_FALSE(read_update_answer(body, "linux-x86_64").ok()) << body;
}

} // namespace
} // namespace velm
