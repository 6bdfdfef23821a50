// Windows error texts from FormatMessageW, in the user's language.
#include "core/platform/os_error.h"

#include "core/platform/win_text.h"

#include <windows.h>

namespace velm {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring_view message(buffer ? buffer : L"", buffer ? length : 0);
    // The system's messages end in a line break.
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.remove_suffix(1);
    std::string text =
        message.empty() ? "Unknown error " + std::to_string(code) : win::to_utf8(message);
    if (buffer)
        LocalFree(buffer);
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return text;
}

} // namespace velm
