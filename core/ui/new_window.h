// What the admin main window does with a page's request for a new window: never a browser
// window; the TV page's address opens or drives the shell's own TV window instead.
#pragma once

#include "core/identity/app_identity.h"
#include "core/shell/host.h"

#include <string_view>

namespace velm {

enum class NewWindowAction {
    Nothing,
    OpenTvWindow,
    // Opens the TV window when there is none, then flips its full screen.
    ToggleTvFullscreen,
};

// Decided from the address's path ("/tv" or "/tv/") and its form-encoded query (a pair
// fullscreen=1, names and values decoded); scheme, host and fragment do not count.
NewWindowAction new_window_action(std::string_view url);

// The admin main window's handler: carries out the decision; the request itself is always
// refused. Main thread.
void on_new_window_request(Host& host, const AppIdentity& identity, std::string_view url);

} // namespace velm
