// A page's requests for new windows: both of WebKit's ways end in one handler.
#include "host/gtk/new_window.h"

#include "host/gtk/gtk_host.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/shell_window.h"

#include <string>

namespace velm::gtk {

namespace {

void hand_over(ShellWindow& window, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // After the engine has its answer: the handler may open a window itself, which is better
    // not done from inside the engine's own signal.
    NewWindowRequest asked{
        .url = uri ? uri : "",
        .user_gesture = webkit_navigation_action_is_user_gesture(action) != FALSE,
    };
    post_to_main([host = window.host, handler = window.on_new_window, asked = std::move(asked)] {
        handler(*host, asked);
    });
}

// A link or form aimed at a new window: refused here, so "create" never follows for it.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    hand_over(*static_cast<ShellWindow*>(data),
              webkit_navigation_policy_decision_get_navigation_action(navigation));
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A script's window.open: no view returned, no window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    hand_over(*static_cast<ShellWindow*>(data), action);
    return nullptr;
}

} // namespace

void refuse_new_windows(ShellWindow& window, NewWindowHandler handler) {
    expect_main_thread();
    window.on_new_window = std::move(handler);
    window.connect(window.view.get(), "decide-policy", on_decide_policy);
    window.connect(window.view.get(), "create", on_create);
}

} // namespace velm::gtk
