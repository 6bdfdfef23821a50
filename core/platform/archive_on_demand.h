// libarchive is opened at the first update package the shell reads, not when the program starts.
// Callers use libarchive's API as usual.
#pragma once

#include <optional>
#include <string>

namespace velm {

// Any thread. Why libarchive cannot be used (it could not be opened, or lacks a function the
// shell calls), or nothing once it is open; opens it when no call has yet.
std::optional<std::string> libarchive_unavailable();

} // namespace velm
