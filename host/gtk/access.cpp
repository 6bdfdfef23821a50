// Who may call the shell, decided from the window and the document it shows.
#include "host/gtk/access.h"

#include "host/gtk/gobject_ptr.h"

#include <glib.h>

namespace velm::gtk {

namespace {

struct UriPtr {
    GUri* uri = nullptr;
    ~UriPtr() {
        if (uri)
            g_uri_unref(uri);
    }
};

// Parsed strictly, without decoding, so an encoded separator stays visible as '%'.
bool parse(std::string_view text, UriPtr& out) {
    std::string copy(text);
    out.uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    return out.uri != nullptr;
}

bool is_shell_authority(GUri* uri) {
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    return scheme && host && g_ascii_strcasecmp(scheme, k_shell_scheme.data()) == 0 &&
           g_ascii_strcasecmp(host, k_shell_host.data()) == 0 && g_uri_get_port(uri) == -1 &&
           g_uri_get_userinfo(uri) == nullptr;
}

} // namespace

bool is_shell_origin(std::string_view uri) {
    UriPtr parsed;
    return parse(uri, parsed) && is_shell_authority(parsed.uri);
}

std::optional<std::string> shell_page_name(std::string_view uri) {
    UriPtr parsed;
    if (!parse(uri, parsed) || !is_shell_authority(parsed.uri))
        return std::nullopt;
    std::string_view path = g_uri_get_path(parsed.uri);
    if (path.empty() || path == "/")
        return std::string("index.html");
    if (path.front() != '/')
        return std::nullopt;
    path.remove_prefix(1);
    // Stored names are plain file names: no folders, no escapes, no dot segments.
    if (path.find_first_of("/\\%") != std::string_view::npos || path == "." || path == "..")
        return std::nullopt;
    return std::string(path);
}

bool may_call_shell(std::string_view window_label, std::string_view committed_uri) {
    return window_label == k_main_window && is_shell_origin(committed_uri);
}

} // namespace velm::gtk
