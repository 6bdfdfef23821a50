// UTF-8 checks, lenient decoding and boundary-safe truncation of bytes that come from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velm {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8_valid(std::string_view bytes);

// Valid text unchanged; each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lenient(std::string_view bytes);

// The longest prefix of at most max_bytes that ends on a character boundary of valid text.
std::string_view utf8_truncate(std::string_view text, std::size_t max_bytes);

// Calls visit(code_point) for each character of valid text; stops early and returns false at
// the first invalid sequence.
template <typename Visit> bool utf8_for_each(std::string_view bytes, Visit&& visit);

namespace utf8_detail {
// Length of the valid sequence starting at bytes[i], 0 when invalid; sets code_point.
std::size_t decode_one(std::string_view bytes, std::size_t i, char32_t& code_point);
// Bytes from i that one U+FFFD replaces (the maximal invalid subpart, at least 1).
std::size_t invalid_span_at(std::string_view bytes, std::size_t i);
} // namespace utf8_detail

template <typename Visit> bool utf8_for_each(std::string_view bytes, Visit&& visit) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t code_point = 0;
        std::size_t length = utf8_detail::decode_one(bytes, i, code_point);
        if (length == 0)
            return false;
        visit(code_point);
        i += length;
    }
    return true;
}

} // namespace velm
