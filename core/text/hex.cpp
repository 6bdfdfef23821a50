// Lower-case only: what the shell writes is lower case, and anything else is not its own.
#include "core/text/hex.h"

namespace velm {

namespace {

// Returns 0..15, or -1 for any other character, upper-case 'A'..'F' included, which makes
// bytes_from_hex refuse it.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

// Each byte becomes two digits, high nibble first, so byte 0xA5 gives "a5"; empty input gives an
// empty string.
std::string hex_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xf]);
    }
    return text;
}

std::optional<std::string> bytes_from_hex(std::string_view text, std::size_t bytes) {
    if (text.size() != bytes * 2)
        return std::nullopt;
    std::string out;
    out.reserve(bytes);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        // One bad digit in either place refuses the whole text; no partial result is returned.
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

} // namespace velm
