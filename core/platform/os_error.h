// Operating-system error texts in the one form every part of the shell passes on.
#pragma once

#include "core/base/result.h"

#include <string>

namespace velm {

// The system's message, " (os error ", the code in decimal and ")",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

inline Error os_error(int code) {
    return Error{os_error_text(code)};
}

} // namespace velm
