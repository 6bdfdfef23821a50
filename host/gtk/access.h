// Who may call the shell: the decisions are made from the window and the document it shows,
// never from anything a page sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm::gtk {

inline constexpr std::string_view k_shell_scheme = "velm";
inline constexpr std::string_view k_shell_host = "localhost";
inline constexpr std::string_view k_main_window = "main";

// What a page sees for a call the shell does not answer for it.
inline constexpr std::string_view k_refused_text = "refused: this page may not call the Velm shell";
inline constexpr std::string_view k_unknown_command_text = "unknown command";
inline constexpr std::string_view k_malformed_call_text = "malformed call";

// Whether the address belongs to the shell's own origin, velm://localhost (no port, no user).
bool is_shell_origin(std::string_view uri);

// The stored file an address of the shell's scheme asks for: "/" is index.html, "/name" is
// name. Nothing for another host, a nested or encoded path, or anything else.
std::optional<std::string> shell_page_name(std::string_view uri);

// The seven commands and the default facilities: the main window showing a shell page only.
bool may_call_shell(std::string_view window_label, std::string_view committed_uri);

} // namespace velm::gtk
