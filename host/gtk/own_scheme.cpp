// Who may bring a window onto the shell's own scheme: the shell's loads and its own pages.
#include "host/gtk/own_scheme.h"

#include "host/gtk/access.h"

#include <glib.h>

namespace velm::gtk {

namespace {

// The address of the shell's own load that the view has not been asked about yet.
constexpr const char* k_pending_load_key = "velm-own-load";

bool is_own_scheme(std::string_view uri) {
    std::string copy(uri);
    // Lower case and interned; nothing for text that has no scheme at all.
    const char* scheme = g_uri_peek_scheme(copy.c_str());
    return scheme && k_shell_scheme == scheme;
}

} // namespace

void load_as_shell(WebKitWebView* view, const std::string& uri) {
    g_object_set_data_full(G_OBJECT(view), k_pending_load_key, g_strdup(uri.c_str()), g_free);
    webkit_web_view_load_uri(view, uri.c_str());
}

bool may_go_to(WebKitWebView* view, std::string_view top_document_uri, std::string_view uri,
               bool redirect) {
    if (!is_own_scheme(uri))
        return true;
    const auto* pending =
        static_cast<const char*>(g_object_get_data(G_OBJECT(view), k_pending_load_key));
    if (pending && uri == pending) {
        // Once: a page cannot later reuse the shell's address for a way of its own.
        g_object_set_data(G_OBJECT(view), k_pending_load_key, nullptr);
        return true;
    }
    // Whatever shows on the scheme got there the shell's way. Its pages never redirect; a server
    // that does speaks for itself, not for them.
    return !redirect && is_own_scheme(top_document_uri);
}

} // namespace velm::gtk
