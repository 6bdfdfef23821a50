// The keys the shell takes from its main window. They are caught on the window itself, before
// the page sees them, so they act only while the window has the focus: no key grab that would
// take them from every other program, and the same on X11 and Wayland.
#pragma once

#include "core/shell/host.h"

#include <gdk/gdk.h>

#include <optional>

namespace velm::gtk {

struct ShellWindow;

// Which of the shell's keys the event is: F11 or Escape without modifiers (lock keys do not
// count as modifiers).
std::optional<ShellKey> shell_key_of(const GdkEventKey& event);

// Main thread: the window's presses go to the host first.
void catch_shell_keys(ShellWindow& window);

} // namespace velm::gtk
