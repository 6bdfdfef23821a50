// Bytes as lower-case hexadecimal text and back: identifiers and keys the shell writes and reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velm {

std::string hex_text(std::string_view bytes);
// The bytes of exactly `bytes` bytes' worth of lower-case hexadecimal, or nothing.
std::optional<std::string> bytes_from_hex(std::string_view text, std::size_t bytes);

} // namespace velm
