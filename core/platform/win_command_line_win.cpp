// Quoting by the rules that CommandLineToArgvW and the C runtime read back with.
#include "core/platform/win_command_line.h"

#include "core/platform/win_text.h"

namespace velm::win {

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back.
std::wstring quote_argument(std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
        return std::wstring(argument);
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: doubled there, and one more escapes the quote.
        if (c == L'"')
            quoted.append(backslashes * 2 + 1, L'\\');
        else
            quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // Before the closing quote, too.
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

} // namespace

std::wstring quote_program(const std::wstring& program) {
    return L"\"" + program + L"\"";
}

std::wstring command_line(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
    std::wstring line = quote_program(program.native());
    for (const auto& arg : args) {
        line += L' ';
        line += quote_argument(to_wide(arg));
    }
    return line;
}

} // namespace velm::win
