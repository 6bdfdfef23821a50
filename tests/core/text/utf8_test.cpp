// UTF-8 validity, lenient decoding and truncation on character boundaries.
#include "core/text/utf8.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// The three bytes lenient decoding writes in place of each invalid subpart.
const std::string k_fffd = "\xEF\xBF\xBD";

// A cut character counts as one subpart and gives one replacement, while overlong, surrogate and
// too-large sequences give one replacement per byte.
TEST(Utf8, LenientDecodingReplacesEachMaximalInvalidSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + k_fffd + "b"},
        {"\xC3(", k_fffd + "("},
        {"\xE2\x82", k_fffd}, // cut three-byte character
        {"\xE2\x82x", k_fffd + "x"},
        {"\xC0\xAF", k_fffd + k_fffd},                           // overlong
        {"\xED\xA0\x80", k_fffd + k_fffd + k_fffd},              // surrogate
        {"\xF4\x90\x80\x80", k_fffd + k_fffd + k_fffd + k_fffd}, // above U+10FFFF
        {"\x80\x80", k_fffd + k_fffd},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8_lenient(in), out) << in;
        // Each input is valid exactly when lenient decoding leaves it unchanged.
        EXPECT_EQ(utf8_valid(in), in == out) << in;
    }
}

// The limit is in bytes: 511 + 3 = 514 would split the character, so it is dropped whole, while
// 509 + 3 = 512 fits exactly.
TEST(Utf8, TruncationEndsOnACharacterBoundary) {
    std::string ascii(600, 'a');
    EXPECT_EQ(utf8_truncate(ascii, 512).size(), 512u);
    std::string split = std::string(511, 'a') + "\xE2\x82\xAC"; // euro sign straddles byte 512
    EXPECT_EQ(utf8_truncate(split, 512), std::string(511, 'a'));
    std::string exact = std::string(509, 'a') + "\xE2\x82\xAC"; // ends exactly at 512
    EXPECT_EQ(utf8_truncate(exact, 512), exact);
    EXPECT_EQ(utf8_truncate("short", 512), "short");
}

} // namespace
} // namespace velm
