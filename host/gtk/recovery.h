// Windows that lost their page after the handover: the server stopped answering, or the web
// process behind the window ended. The host takes each window back to a page of its own that
// connects again, within a reload budget, so an unattended screen never stays dead.
#pragma once

#include "core/ui/reload_budget.h"
#include "host/gtk/gobject_ptr.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velm::gtk {

// How long the TV window's reconnecting page waits between tries: the bootstrap page's own
// countdown.
inline constexpr guint k_reconnect_interval_ms = 5000;
// How long a lost server may go unexplained by the supervisor before the main window goes back:
// its exit is usually reported within milliseconds of the refused connection.
inline constexpr guint k_supervisor_grace_ms = 1000;

// Whether a failed main-frame load means the server is gone (refused, reset, timed out,
// unreachable, not resolved), as opposed to a cancelled load, a download or a policy decision.
bool is_lost_server_error(const GError* error);

// Main thread only; one per host. Every decision is made from WebKit's signals and the
// supervisor's status events, never from anything a page sends, and adds no key.
class Recovery {
public:
    // `shell_page_url` makes the address of one of the shell's own pages from its path.
    explicit Recovery(std::function<std::string(std::string_view)> shell_page_url);
    ~Recovery();
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;

    // Starts watching a window's view; `home` is the address the window was opened on.
    void watch(std::string_view label, WebKitWebView* view, std::string home);
    // The window is going away: its handlers and timers go with it.
    void forget(std::string_view label);
    // The local server's origin closed to the windows: a window showing it leaves at once, the
    // main window for the bootstrap page (which waits out the server's restart), another for
    // its reconnecting page.
    void leave_server_origin(std::string_view label);
    // Every event the core emits to the windows; only the server status is read.
    void note_event(std::string_view event, std::string_view json_payload);

    struct Watched;

private:
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
    static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event,
                                   const char* failing_uri, GError* error, gpointer data);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer data);

    void server_lost(Watched& window, const std::string& failing_uri, const GError* error);
    void web_process_ended(Watched& window, WebKitWebProcessTerminationReason reason);
    void return_to_bootstrap(Watched& window, std::string_view why);
    void show_reconnecting(Watched& window, bool stopped);
    void supervisor_settled(Watched& window);
    std::string reconnecting_url(const Watched& window, bool stopped) const;

    std::function<std::string(std::string_view)> m_shell_page_url;
    std::map<std::string, std::unique_ptr<Watched>, std::less<>> m_windows;
    // The last "shell://server-status" seen; empty while no server is supervised (client, TV,
    // or an admin shell before its first connect).
    std::string m_server_status;
};

} // namespace velm::gtk
