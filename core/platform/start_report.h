// The shell's side of its first start after an update. The installer starts the new version with
// a private channel (see start_watch.h) and waits to hear that its main window works; after a
// failed update it starts the old version again and names the version that failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm {

// Both are taken out of the shell's environment at start, so nothing it starts inherits them.
inline constexpr std::string_view k_start_report_variable = "VELM_UPDATE_READY_FD";
inline constexpr std::string_view k_failed_update_variable = "VELM_UPDATE_FAILED";
// All that is ever written on the channel.
inline constexpr std::string_view k_start_report_word = "ready\n";

// Main thread, first thing at start, before any other thread or child exists.
void adopt_start_report();
// Whether the installer started this shell and waits to hear from it. Any thread.
bool has_start_report_channel();
// Tells the installer, once, that the main window works; nothing without a channel. Any thread.
void send_start_report();
// The version whose install failed, when this start follows one (possibly empty when the
// installer could not read it); only the first call answers. Any thread.
std::optional<std::string> take_failed_update();
// Remembers a version whose install this start found unfinished and undid, for
// take_failed_update. Any thread.
void note_failed_update(std::string version);

} // namespace velm
