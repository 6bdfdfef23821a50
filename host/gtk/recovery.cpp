// Windows that lost their page after the handover, taken back to a page of the shell's own.
#include "host/gtk/recovery.h"

#include "core/server/supervisor.h"
#include "host/gtk/access.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/own_scheme.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>
#include <vector>

namespace velm::gtk {

namespace {

constexpr std::string_view k_reconnecting_page = "/reconnecting.html";

bool is_web_address(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://");
}

// Scheme, host and port only: a page's path or query may carry what the log should not.
std::string_view origin_of(std::string_view uri) {
    auto authority = uri.find("://");
    if (authority == std::string_view::npos)
        return uri;
    auto end = uri.find_first_of("/?#", authority + 3);
    return end == std::string_view::npos ? uri : uri.substr(0, end);
}

// Whether the document showing came with an HTTP answer, which an error page of WebKit's has not.
bool answered(WebKitWebView* view) {
    WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    return response && webkit_uri_response_get_status_code(response) != 0;
}

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "was ended by the shell";
    }
    return "ended";
}

std::string escaped(std::string_view text) {
    std::string copy(text);
    GCharPtr out(g_uri_escape_string(copy.c_str(), nullptr, FALSE));
    return out ? out.get() : "";
}

} // namespace

// One watched window. The view is held so that its handlers can be disconnected whichever of
// the two goes first.
struct Recovery::Watched {
    Recovery* owner = nullptr;
    std::string label;
    GObjectPtr<WebKitWebView> view;
    std::string home;
    // The document actually showing: a failed load never commits.
    std::string committed;
    ReloadBudget budget;
    // Left on a page that does not retry by itself because the budget ran out; the next
    // handover a person makes from there starts a fresh budget.
    bool held = false;
    // Admin: the server was lost and the window waits for the supervisor to settle.
    bool waiting_for_server = false;
    int backoffs_seen = 0;
    std::string next_uri;
    guint load_source = 0;
    guint retry_source = 0;
    guint grace_source = 0;
    std::vector<gulong> handlers;

    ~Watched() {
        for (guint* source : {&load_source, &retry_source, &grace_source})
            if (*source)
                g_source_remove(*source);
        for (gulong id : handlers)
            g_signal_handler_disconnect(view.get(), id);
    }

    bool is_main() const { return label == k_main_window; }

    // Loads on the next turn of the loop, never from inside WebKit's own signal emission.
    void load_soon(std::string uri) {
        next_uri = std::move(uri);
        if (load_source)
            return;
        load_source = g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Watched*>(data);
                self->load_source = 0;
                load_as_shell(self->view.get(), self->next_uri);
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void cancel_retry() {
        if (retry_source) {
            g_source_remove(retry_source);
            retry_source = 0;
        }
    }

    void stop_waiting() {
        waiting_for_server = false;
        backoffs_seen = 0;
        if (grace_source) {
            g_source_remove(grace_source);
            grace_source = 0;
        }
    }
};

bool is_lost_server_error(const GError* error) {
    if (!error)
        return false;
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_CONNECTION_CLOSED: // reset by the peer, broken pipe
        case G_IO_ERROR_TIMED_OUT:
        case G_IO_ERROR_HOST_UNREACHABLE:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_HOST_NOT_FOUND:
        case G_IO_ERROR_NOT_CONNECTED:
        case G_IO_ERROR_PARTIAL_INPUT:
            return true;
        default:
            return false;
        }
    }
    if (error->domain == G_RESOLVER_ERROR)
        return error->code == G_RESOLVER_ERROR_NOT_FOUND ||
               error->code == G_RESOLVER_ERROR_TEMPORARY_FAILURE;
    // WebKit's own word for a connection that failed underneath; cancelled loads, downloads
    // and policy decisions have codes and domains of their own and are left alone.
    if (error->domain == WEBKIT_NETWORK_ERROR)
        return error->code == WEBKIT_NETWORK_ERROR_TRANSPORT;
    return false;
}

Recovery::Recovery(std::function<std::string(std::string_view)> shell_page_url)
    : m_shell_page_url(std::move(shell_page_url)) {}

Recovery::~Recovery() = default;

void Recovery::watch(std::string_view label, WebKitWebView* view, std::string home) {
    expect_main_thread();
    auto window = std::make_unique<Watched>();
    window->owner = this;
    window->label = std::string(label);
    window->view = GObjectPtr<WebKitWebView>::retain(view);
    window->home = std::move(home);
    Watched* data = window.get();
    window->handlers = {
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), data),
        g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), data),
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         data),
    };
    m_windows.insert_or_assign(std::string(label), std::move(window));
}

void Recovery::forget(std::string_view label) {
    expect_main_thread();
    auto it = m_windows.find(label);
    if (it != m_windows.end())
        m_windows.erase(it);
}

void Recovery::note_event(std::string_view event, std::string_view json_payload) {
    expect_main_thread();
    if (event != k_server_status_event)
        return;
    auto status = nlohmann::json::parse(json_payload, nullptr, false);
    if (!status.is_string())
        return;
    m_server_status = status.get<std::string>();
    for (auto& [label, window] : m_windows) {
        if (!window->waiting_for_server)
            continue;
        // A second back-off means the restart itself failed: the page then says so, which is
        // better than an error page for as long as the server cannot start.
        if (m_server_status != "backoff" || ++window->backoffs_seen >= 2)
            supervisor_settled(*window);
    }
}

void Recovery::leave_server_origin(std::string_view label) {
    expect_main_thread();
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    Watched& window = *it->second;
    std::fprintf(stderr,
                 "velm: window \"%s\" leaves the local server's pages: the port is not known "
                 "to be the server's\n",
                 window.label.c_str());
    if (!window.is_main()) {
        show_reconnecting(window, false);
        return;
    }
    window.stop_waiting();
    window.cancel_retry();
    window.load_soon(m_shell_page_url("/?back=server&wait=restart"));
}

void Recovery::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    auto& window = *static_cast<Watched*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    window.committed = uri ? uri : "";
    // WebKit's own error page commits under the failed address too, but without an answer.
    if (!is_web_address(window.committed) || !answered(view))
        return;
    // The server's page is showing again: whatever was pending for the lost one is over.
    window.cancel_retry();
    window.stop_waiting();
    if (window.held) {
        window.held = false;
        window.budget.reset();
    }
}

gboolean Recovery::on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* failing_uri,
                                  GError* error, gpointer data) {
    auto& window = *static_cast<Watched*>(data);
    std::string uri = failing_uri ? failing_uri : "";
    // Only the server's pages: the shell's own pages do not fail on the network.
    if (!is_web_address(uri) || !is_lost_server_error(error))
        return FALSE;
    window.owner->server_lost(window, uri, error);
    // While the admin window waits for its server, WebKit's own error page says what happened.
    return window.waiting_for_server ? FALSE : TRUE;
}

void Recovery::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
    auto& window = *static_cast<Watched*>(data);
    window.owner->web_process_ended(window, reason);
}

void Recovery::server_lost(Watched& window, const std::string& failing_uri, const GError* error) {
    std::string origin(origin_of(failing_uri));
    std::fprintf(stderr, "velm: window \"%s\" lost the server at %s: %s\n", window.label.c_str(),
                 origin.c_str(), error->message);
    if (!window.is_main()) {
        show_reconnecting(window, false);
        return;
    }
    if (m_server_status.empty()) {
        return_to_bootstrap(window, "server");
        return;
    }
    // A supervised server: the supervisor is usually restarting it right now, and the page
    // would take a back-off for a failed boot. Go back once the status has left it.
    if (window.waiting_for_server)
        return;
    window.waiting_for_server = true;
    window.backoffs_seen = m_server_status == "backoff" ? 1 : 0;
    window.grace_source = g_timeout_add(
        k_supervisor_grace_ms,
        +[](gpointer data) -> gboolean {
            auto& self = *static_cast<Watched*>(data);
            self.grace_source = 0;
            if (self.owner->m_server_status != "backoff")
                self.owner->supervisor_settled(self);
            return G_SOURCE_REMOVE;
        },
        &window);
}

void Recovery::supervisor_settled(Watched& window) {
    window.stop_waiting();
    return_to_bootstrap(window, "server");
}

void Recovery::return_to_bootstrap(Watched& window, std::string_view why) {
    std::string path = "/?back=" + std::string(why);
    if (!window.budget.take(ReloadBudget::Clock::now())) {
        if (why == "server") {
            // Pages that fail right after a healthy probe would loop at once: the page waits
            // one countdown first and keeps retrying on its own rules.
            path += "&retry=countdown";
        } else {
            path += "&retry=stopped";
            window.held = true;
        }
    }
    window.load_soon(m_shell_page_url(path));
}

std::string Recovery::reconnecting_url(const Watched& window, bool stopped) const {
    std::string url =
        m_shell_page_url(std::string(k_reconnecting_page) + "?to=" + escaped(window.home));
    if (stopped)
        url += "&retry=stopped";
    return url;
}

void Recovery::show_reconnecting(Watched& window, bool stopped) {
    window.cancel_retry();
    std::string page = reconnecting_url(window, stopped);
    if (window.committed != page)
        window.load_soon(page);
    if (stopped)
        return;
    // One try of the address every interval; a failed try comes back here and sets the next.
    window.retry_source = g_timeout_add(
        k_reconnect_interval_ms,
        +[](gpointer data) -> gboolean {
            // Again every interval until a page of the server shows: a try the shell refused
            // before any request fails nowhere, so nothing else would set the next one.
            static_cast<Watched*>(data)->load_soon(static_cast<Watched*>(data)->home);
            return G_SOURCE_CONTINUE;
        },
        &window);
}

void Recovery::web_process_ended(Watched& window, WebKitWebProcessTerminationReason reason) {
    window.stop_waiting();
    window.cancel_retry();
    bool reload = window.budget.take(ReloadBudget::Clock::now());
    std::fprintf(stderr, "velm: the web process of window \"%s\" %s; %s\n", window.label.c_str(),
                 termination_text(reason).data(),
                 reload ? "loading the page again"
                        : "not loading it again: it ended three times within 60 s");
    if (window.is_main()) {
        if (reload && !is_web_address(window.committed)) {
            // Not handed over yet: the shell's own page starts again as it was.
            window.load_soon(window.committed.empty() ? window.home : window.committed);
            return;
        }
        std::string path = "/?back=web-process";
        if (!reload) {
            path += "&retry=stopped";
            window.held = true;
        }
        window.load_soon(m_shell_page_url(path));
        return;
    }
    if (reload) {
        window.load_soon(window.home);
        return;
    }
    // A window of the shell's own pages has no server to reconnect to.
    if (!is_web_address(window.home))
        return;
    window.held = true;
    show_reconnecting(window, true);
}

} // namespace velm::gtk
