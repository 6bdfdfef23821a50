// Semantic Versioning precedence as the update check applies it.
#include "core/update/version.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// The sequence checks that pre-releases come before their release, numeric identifiers compare by
// value (beta.2 before beta.11), more identifiers rank higher (alpha before alpha.1), numeric
// identifiers rank below alphanumeric ones, and 1.9.0 comes before 1.10.0.
TEST(UpdateVersion, PrecedenceFollowsSemanticVersioning) {
    // Each entry is below the next one.
    const char* ascending[] = {
        "0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",      "1.0.1",        "1.9.0",         "1.10.0",
        "2.0.0-0",    "2.0.0",        "10.0.0",
    };
    // Both directions are checked for each neighbouring pair; pairs further apart are not
    // compared.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        EXPECT_TRUE(is_newer_version(ascending[i + 1], ascending[i]))
            << ascending[i + 1] << " > " << ascending[i];
        EXPECT_FALSE(is_newer_version(ascending[i], ascending[i + 1]))
            << ascending[i] << " < " << ascending[i + 1];
    }
}

TEST(UpdateVersion, EqualVersionsAndBuildMetadataAreNotNewer) {
    // Build metadata is ignored, and a lowercase leading v is accepted; the capital V below is
    // not.
    const std::pair<const char*, const char*> same[] = {
        {"2.0.0", "2.0.0"},
        {"2.0.0+build.7", "2.0.0"},
        {"v2.0.0", "2.0.0"},
        {"2.0.0-rc.1+x", "2.0.0-rc.1+y"},
    };
    for (auto [a, b] : same) {
        EXPECT_FALSE(is_newer_version(a, b)) << a << " vs " << b;
        EXPECT_FALSE(is_newer_version(b, a)) << b << " vs " << a;
    }
}

TEST(UpdateVersion, NumericIdentifiersCompareAsNumbersEvenPast64Bits) {
    EXPECT_TRUE(
        is_newer_version("1.0.0-rc.100000000000000000000", "1.0.0-rc.99999999999999999999"));
    // A numeric identifier ranks below an alphanumeric one, whatever its value.
    EXPECT_TRUE(is_newer_version("1.0.0-a", "1.0.0-999"));
}

TEST(UpdateVersion, TextThatIsNoVersionIsNeverNewer) {
    // These cover missing or extra parts, leading zeros, empty pre-release or build parts,
    // surrounding spaces, non-digits, a minus sign, a major number past 64 bits, a non-ASCII
    // letter, and a capital V.
    const char* bad[] = {"",        "2",      "2.0",      "2.0.0.0",    "02.0.0",
                         "2.00.0",  "2.0.0-", "2.0.0-01", "2.0.0-a..b", "2.0.0+",
                         " 2.0.0",  "2.0.0 ", "2.0.x",    "-1.0.0",     "99999999999999999999.0.0",
                         "2.0.0-é", "V3.0.0"};
    for (const char* text : bad) {
        EXPECT_FALSE(parse_semver(text).has_value()) << '"' << text << '"';
        EXPECT_FALSE(is_newer_version(text, "1.0.0")) << '"' << text << '"';
    }
    // An installed version that does not parse also gives false.
    EXPECT_FALSE(is_newer_version("3.0.0", "not a version"));
}

TEST(UpdateVersion, ReadsEveryPart) {
    auto v = parse_semver("12.3.45-rc.1.x-y+sha.abc");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 12u);
    EXPECT_EQ(v->minor, 3u);
    EXPECT_EQ(v->patch, 45u);
    // Hyphens are allowed inside an identifier, as in x-y. The build part is parsed but is not
    // checked here.
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
}

} // namespace
} // namespace velm
