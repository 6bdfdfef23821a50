// UTF-8 per RFC 3629; replacement follows the maximal-subpart practice of the Unicode standard.
#include "core/text/utf8.h"

namespace velm {

namespace utf8_detail {

namespace {

// Allowed range of the second byte for each lead byte (Unicode table 3-7).
bool second_byte_ok(unsigned char lead, unsigned char second) {
    if (lead == 0xE0)
        return second >= 0xA0 && second <= 0xBF;
    if (lead == 0xED)
        return second >= 0x80 && second <= 0x9F;
    if (lead == 0xF0)
        return second >= 0x90 && second <= 0xBF;
    if (lead == 0xF4)
        return second >= 0x80 && second <= 0x8F;
    return second >= 0x80 && second <= 0xBF;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// How many bytes from i form a valid prefix of a sequence (at least 1 when invalid), so that
// one U+FFFD replaces the whole maximal subpart.
std::size_t invalid_span(std::string_view bytes, std::size_t i) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = sequence_length(lead);
    if (length <= 1)
        return 1;
    std::size_t span = 1;
    for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
        auto next = static_cast<unsigned char>(bytes[i + k]);
        bool ok = k == 1 ? second_byte_ok(lead, next) : (next & 0xC0) == 0x80;
        if (!ok)
            break;
        ++span;
    }
    return span;
}

} // namespace

std::size_t decode_one(std::string_view bytes, std::size_t i, char32_t& code_point) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = sequence_length(lead);
    if (length == 0 || i + length > bytes.size())
        return 0;
    if (length == 1) {
        code_point = lead;
        return 1;
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        auto next = static_cast<unsigned char>(bytes[i + k]);
        bool ok = k == 1 ? second_byte_ok(lead, next) : (next & 0xC0) == 0x80;
        if (!ok)
            return 0;
        value = (value << 6) | (next & 0x3F);
    }
    code_point = value;
    return length;
}

std::size_t invalid_span_at(std::string_view bytes, std::size_t i) {
    return invalid_span(bytes, i);
}

} // namespace utf8_detail

bool utf8_valid(std::string_view bytes) {
    return utf8_for_each(bytes, [](char32_t) {});
}

std::string utf8_lenient(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    std::size_t valid_start = 0;
    while (i < bytes.size()) {
        // ASCII runs dominate server output; skip them without decoding.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t ignored = 0;
        std::size_t length = utf8_detail::decode_one(bytes, i, ignored);
        if (length != 0) {
            i += length;
            continue;
        }
        out.append(bytes.substr(valid_start, i - valid_start));
        out.append("\xEF\xBF\xBD");
        i += utf8_detail::invalid_span_at(bytes, i);
        valid_start = i;
    }
    if (valid_start == 0)
        return std::string(bytes);
    out.append(bytes.substr(valid_start));
    return out;
}

std::string_view utf8_truncate(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that crosses the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

} // namespace velm
