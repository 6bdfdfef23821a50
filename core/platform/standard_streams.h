// The shell's own standard output and error, which the server's output is echoed to.
#pragma once

#include <string_view>

namespace velm {

enum class StandardStream {
    Output,
    Error,
};

// Writes all of text; failures are ignored (a windowed shell often has no such streams). The
// calling thread stops taking SIGPIPE, so a stream whose reader went away cannot end the shell.
void write_standard_stream(StandardStream stream, std::string_view text);

} // namespace velm
