// Command lines for CreateProcessW. Included by *_win.cpp files only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velm::win {

// The program in quotes, then each argument quoted so that CommandLineToArgvW and the C
// runtime read back exactly the arguments given (spaces, quotes, trailing backslashes).
std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args);
// The program as the child's own argv[0]: in quotes, which a path cannot contain, so the C
// runtime's different rule for the first word reads it back unchanged.
std::wstring quote_program(const std::wstring& program);

} // namespace velm::win
