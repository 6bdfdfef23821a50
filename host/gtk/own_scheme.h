// The shell's own scheme as a destination: only the shell itself and its own pages bring a
// window there. A page of any other origin cannot, whichever way it navigates (links, forms,
// location, history, refresh, named windows, frames, redirects).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace velm::gtk {

// Main thread: loads the address into the view as the shell's own navigation, the one way from
// a page of another origin onto the shell's scheme. Every load the shell starts goes through
// here.
void load_as_shell(WebKitWebView* view, const std::string& uri);

// Main thread: whether a navigation of the view (its top document or one of its frames) may go
// to the address. Off the shell's scheme everything may; onto it only a navigation of what
// shows on the scheme already (the view's top document is there, and no server redirected) or
// the shell's own load, which counts once.
bool may_go_to(WebKitWebView* view, std::string_view top_document_uri, std::string_view uri,
               bool redirect);

} // namespace velm::gtk
