// Paths as the shell's UTF-8 text and back: Linux paths are bytes, Windows paths UTF-16.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velm {

// The path as UTF-8; what has no UTF-8 form (invalid bytes, unpaired surrogates) becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);
// Whether path_text() gives the path without loss.
bool path_is_utf8(const std::filesystem::path& path);
// A path from UTF-8 text.
std::filesystem::path path_from_text(std::string_view text);

} // namespace velm
