// The admin host's side of the gate to the local server's origin (core/server/server_gate.h):
// a content filter, compiled once at start, blocks every load there in every window while the
// gate is closed; a document asked for there waits for the gate's answer; and when the gate
// closes, the windows that show the server's pages leave them.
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

    // A window's content is blocked from the origin whenever the gate is closed.
    void add_window(std::string_view label, WebKitUserContentManager* content);
    void forget_window(std::string_view label);
    // A navigation the scheme rules allowed: TRUE when the gate took the decision (it answers
    // later), FALSE to leave it to WebKit.
    gboolean decide(std::string_view label, const char* uri, WebKitPolicyDecision* decision);

private:
    ServerOriginGate(std::shared_ptr<ServerGate> gate, Leave leave)
        : m_gate(std::move(gate)), m_leave(std::move(leave)) {}
    void compile(const std::string& app_identifier);
    void compiled(WebKitUserContentFilter* filter);
    // Every window's filter as the gate is now; `closed` also takes windows off the origin.
    void sync(bool closed);
    void settle(const std::string& label, GObjectPtr<WebKitPolicyDecision> decision, bool allowed);

    struct Window {
        GObjectPtr<WebKitUserContentManager> content;
        bool filtered = false;
    };

    const std::shared_ptr<ServerGate> m_gate;
    const Leave m_leave;
    GObjectPtr<WebKitUserContentFilterStore> m_store;
    WebKitUserContentFilter* m_filter = nullptr;
    std::map<std::string, Window, std::less<>> m_windows;
    guint m_recheck_source = 0;
};

} // namespace velm::gtk
