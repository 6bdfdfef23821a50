// The admin host's side of the gate to the local server's origin (core/server/server_gate.h):
// a content filter, compiled once at start, blocks every load there (any scheme) in every window
// while the gate is closed; a document asked for there waits for the gate's answer; and when the
// gate closes, the windows that show the server's pages leave them, and the gate hears once
// every one has committed a document elsewhere (or is gone).
#pragma once

#include "core/server/server_gate.h"
#include "host/gtk/gobject_ptr.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velm::gtk {

// Main thread only. Decisions come from WebKit's signals and the gate, never from a page.
class ServerOriginGate : public std::enable_shared_from_this<ServerOriginGate> {
public:
    // `leave` takes a window that shows the server's origin (with `shown_only`: as its
    // committed document, not only as the one loading) away from it.
    using Leave = std::function<void(std::string_view label, bool shown_only)>;
    static std::shared_ptr<ServerOriginGate> create(std::shared_ptr<ServerGate> gate,
                                                    const std::string& app_identifier, Leave leave);
    ~ServerOriginGate();
    ServerOriginGate(const ServerOriginGate&) = delete;
    ServerOriginGate& operator=(const ServerOriginGate&) = delete;

    // A window's content is blocked from the origin whenever the gate is closed; its loads are
    // followed to know when it has left the origin.
    void add_window(std::string_view label, WebKitWebView* view, WebKitUserContentManager* content);
    void forget_window(std::string_view label);
    // A navigation the scheme rules allowed: TRUE when the gate took the decision (it answers
    // later), FALSE to leave it to WebKit.
    gboolean decide(std::string_view label, const char* uri, WebKitPolicyDecision* decision);

private:
    ServerOriginGate(std::shared_ptr<ServerGate> gate, Leave leave)
        : m_gate(std::move(gate)), m_leave(std::move(leave)) {}
    struct Window {
        GObjectPtr<WebKitWebView> view;
        GObjectPtr<WebKitUserContentManager> content;
        bool filtered = false;
        // The address of the document its web process committed last.
        std::string committed;
        // Asked to leave the origin after a close and not yet off it.
        bool leaving = false;
    };

    // Into `folder`; where that fails, once more into a private temporary folder, and where
    // that fails too, the protection runs without the filter and says so.
    void compile_into(const std::string& folder, bool last);
    void compiled(WebKitUserContentFilter* filter);
    void unfiltered(const char* why);
    // Every window's filter as the gate is now; `closed` also takes windows off the origin.
    void sync(bool closed);
    void settle(const std::string& label, GObjectPtr<WebKitPolicyDecision> decision, bool allowed);
    Window* window_of(WebKitWebView* view);
    void load_changed(WebKitWebView* view, WebKitLoadEvent event);
    void web_process_ended(WebKitWebView* view);
    // Tells the gate once no window is leaving any more.
    void check_left();
    // A window whose web process does not leave in time loses it: its document is then gone.
    void leave_overdue();

    const std::shared_ptr<ServerGate> m_gate;
    const Leave m_leave;
    GObjectPtr<WebKitUserContentFilterStore> m_store;
    WebKitUserContentFilter* m_filter = nullptr;
    // The private folder the filter went to when the cache could not take it; removed at the end.
    std::string m_private_folder;
    std::map<std::string, Window, std::less<>> m_windows;
    // A close waits for the windows to leave.
    bool m_waiting = false;
    guint m_recheck_source = 0;
    guint m_overdue_source = 0;
};

} // namespace velm::gtk
