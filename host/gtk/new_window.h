// A page's requests for new windows: WebKit reaches a new window by two ways (a navigation
// aimed at a new window, then the view's "create"); where the shell has a handler, both end in
// that one handler and no window opens.
#pragma once

#include "core/shell/host.h"

namespace velm::gtk {

struct ShellWindow;

// Whether scripts of a window may ask for windows without a click. The engine drops such
// requests unseen by default, so only where the shell's handler decides are they let through.
enum class NewWindowRequests {
    EngineDefault,
    ToHandler,
};

// Main thread: every new-window request of the window's pages goes to the handler, which runs
// once the request has been refused.
void refuse_new_windows(ShellWindow& window, NewWindowHandler handler);

} // namespace velm::gtk
