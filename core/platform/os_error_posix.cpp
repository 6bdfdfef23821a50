// errno texts through the thread-safe strerror_r.
#include "core/platform/os_error.h"

#include <cstring>

namespace velm {

namespace {

// GNU strerror_r may return a static string instead of filling the buffer; the XSI one returns
// an int. Overloads pick whichever the C library declares.
[[maybe_unused]] const char* pick_message(const char* returned, const char*) {
    return returned;
}
[[maybe_unused]] const char* pick_message(int failed, const char* buffer) {
    return failed == 0 ? buffer : nullptr;
}

} // namespace

std::string os_error_text(int code) {
    char buffer[256] = {};
    const char* message = pick_message(strerror_r(code, buffer, sizeof buffer), buffer);
    std::string text = message && *message ? message : "Unknown error " + std::to_string(code);
    text += " (os error ";
    text += std::to_string(code);
    text += ')';
    return text;
}

} // namespace velm
