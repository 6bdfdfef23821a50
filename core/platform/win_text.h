// UTF-8 inside the shell, UTF-16 at the Win32 boundary. Included by *_win.cpp files only.
#pragma once

#include <string>
#include <string_view>

namespace velm::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring to_wide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view text);

} // namespace velm::win
