// Bytes from the system's random source, for identifiers that must not repeat between machines.
#pragma once

#include "core/base/result.h"

#include <cstddef>
#include <string>

namespace velm {

// count bytes; fails with the system's text when the source cannot be read.
Result<std::string> random_bytes(std::size_t count);

} // namespace velm
