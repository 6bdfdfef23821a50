// The admin host's gate to the local server's origin: the content filter, held documents, and
// windows that leave the origin when it closes.
#include "host/gtk/server_origin_gate.h"

#include "host/gtk/main_thread.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace velm::gtk {

namespace {

constexpr const char* k_filter_id = "velm-server-origin";
// Every load of the local server's port, whatever the scheme (http, ws, and whatever else the
// engine may send there; its content rules take no alternatives, so one class of letters covers
// them) and whatever asks for it (document, frame, script, image, fetch, form, beacon, ping,
// prefetch, WebSocket), except those of the shell's own pages, whose health probe carries no
// credentials and is how a stranger on the port is found. WebKit's addresses always have a path.
constexpr const char* k_filter_rules =
    R"json([{"trigger": {"url-filter": "^[a-z]+://127\\.0\\.0\\.1:4200/",)json"
    R"json("unless-top-url": ["^velm:"]}, "action": {"type": "block"}}])json";
// How often the gate looks at the port without a request: a stranger that took it, or the
// server back on it, is noticed within this time.
constexpr guint k_recheck_ms = 1000;
// A window that has not left the origin this long after a close (a web process that hangs)
// has its web process ended, so that the port can go without its document still running.
constexpr guint k_leave_overdue_ms = 3000;

} // namespace

std::shared_ptr<ServerOriginGate>
ServerOriginGate::create(std::shared_ptr<ServerGate> gate, const std::string& app_identifier,
                         std::function<void(std::string_view, bool)> leave) {
    expect_main_thread();
    auto self =
        std::shared_ptr<ServerOriginGate>(new ServerOriginGate(std::move(gate), std::move(leave)));
    std::weak_ptr<ServerOriginGate> weak = self;
    self->m_gate->set_watcher([weak](std::optional<GateClosed> closed) {
        post_to_main([weak, closed] {
            if (auto self = weak.lock())
                self->sync(closed.has_value());
        });
    });
    // The user's own cache: no other user can put a filter of theirs in its place.
    GCharPtr folder(g_build_filename(g_get_user_cache_dir(), app_identifier.c_str(),
                                     "content-filters", nullptr));
    self->compile_into(folder.get(), false);
    self->m_recheck_source = g_timeout_add(
        k_recheck_ms,
        +[](gpointer data) -> gboolean {
            static_cast<ServerOriginGate*>(data)->m_gate->recheck();
            return G_SOURCE_CONTINUE;
        },
        self.get());
    return self;
}

ServerOriginGate::~ServerOriginGate() {
    if (m_recheck_source)
        g_source_remove(m_recheck_source);
    if (m_overdue_source)
        g_source_remove(m_overdue_source);
    m_gate->set_watcher({});
    for (auto& [label, window] : m_windows)
        g_signal_handlers_disconnect_by_data(window.view.get(), this);
    // No window is left to show the origin.
    if (m_waiting)
        m_gate->windows_closed();
    if (m_filter)
        webkit_user_content_filter_unref(m_filter);
    if (!m_private_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_private_folder, ignored);
    }
}

void ServerOriginGate::compile_into(const std::string& folder, bool last) {
    m_store = GObjectPtr<WebKitUserContentFilterStore>::adopt(
        webkit_user_content_filter_store_new(folder.c_str()));
    GBytes* source =
        g_bytes_new_static(k_filter_rules, std::char_traits<char>::length(k_filter_rules));
    struct Attempt {
        std::weak_ptr<ServerOriginGate> gate;
        std::string folder;
        bool last;
    };
    auto* attempt = new Attempt{weak_from_this(), folder, last};
    webkit_user_content_filter_store_save(
        m_store.get(), k_filter_id, source, nullptr,
        +[](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
            GErrorPtr error;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(store), result, error.out());
            auto self = attempt->gate.lock();
            if (!self) {
                if (filter)
                    webkit_user_content_filter_unref(filter);
                return;
            }
            if (filter) {
                self->compiled(filter);
                return;
            }
            if (attempt->last) {
                self->unfiltered(error.message());
                return;
            }
            // The cache is unusable (a file in the folder's place, a full disk): a folder of
            // this process's own, which no other user can enter.
            GErrorPtr made;
            GCharPtr private_folder(g_dir_make_tmp("velm-content-filters-XXXXXX", made.out()));
            if (!private_folder) {
                std::fprintf(stderr, "velm: the content filter could not be built in %s: %s\n",
                             attempt->folder.c_str(), error.message());
                self->unfiltered(made.message());
                return;
            }
            std::fprintf(stderr,
                         "velm: the content filter could not be built in %s: %s; building it in "
                         "%s instead\n",
                         attempt->folder.c_str(), error.message(), private_folder.get());
            self->m_private_folder = private_folder.get();
            self->compile_into(self->m_private_folder, true);
        },
        attempt);
    g_bytes_unref(source);
}

void ServerOriginGate::compiled(WebKitUserContentFilter* filter) {
    m_filter = filter;
    sync(false);
}

void ServerOriginGate::unfiltered(const char* why) {
    std::fprintf(stderr,
                 "velm: the server's port is protected without the content filter (%s): the "
                 "windows leave its pages before the port is let go\n",
                 why);
    m_gate->run_unfiltered();
}

void ServerOriginGate::add_window(std::string_view label, WebKitWebView* view,
                                  WebKitUserContentManager* content) {
    expect_main_thread();
    if (m_windows.contains(label))
        forget_window(label);
    Window window;
    window.view = GObjectPtr<WebKitWebView>::retain(view);
    window.content = GObjectPtr<WebKitUserContentManager>::retain(content);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                         static_cast<ServerOriginGate*>(data)->load_changed(view, event);
                     }),
                     this);
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
            static_cast<ServerOriginGate*>(data)->web_process_ended(view);
        }),
        this);
    m_windows.insert_or_assign(std::string(label), std::move(window));
    sync(false);
}

void ServerOriginGate::forget_window(std::string_view label) {
    expect_main_thread();
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return;
    g_signal_handlers_disconnect_by_data(it->second.view.get(), this);
    m_windows.erase(it);
    // A window that is gone shows nothing any more.
    check_left();
}

ServerOriginGate::Window* ServerOriginGate::window_of(WebKitWebView* view) {
    for (auto& [label, window] : m_windows)
        if (window.view.get() == view)
            return &window;
    return nullptr;
}

void ServerOriginGate::load_changed(WebKitWebView* view, WebKitLoadEvent event) {
    expect_main_thread();
    Window* window = window_of(view);
    if (!window || event != WEBKIT_LOAD_COMMITTED)
        return;
    const char* uri = webkit_web_view_get_uri(view);
    window->committed = uri ? uri : "";
    // The web process has put a document elsewhere in place of the origin's: the old one and
    // its unload handlers are done.
    if (window->leaving && !is_admin_server_address(window->committed)) {
        window->leaving = false;
        check_left();
    }
}

void ServerOriginGate::web_process_ended(WebKitWebView* view) {
    expect_main_thread();
    Window* window = window_of(view);
    if (!window || !window->leaving)
        return;
    // Its documents went with it.
    window->committed.clear();
    window->leaving = false;
    check_left();
}

void ServerOriginGate::check_left() {
    if (!m_waiting)
        return;
    for (const auto& [label, window] : m_windows)
        if (window.leaving)
            return;
    m_waiting = false;
    if (m_overdue_source) {
        g_source_remove(m_overdue_source);
        m_overdue_source = 0;
    }
    m_gate->windows_closed();
}

void ServerOriginGate::leave_overdue() {
    m_overdue_source = 0;
    for (auto& [label, window] : m_windows) {
        if (!window.leaving)
            continue;
        std::fprintf(stderr,
                     "velm: window \"%s\" did not leave the local server's pages in time; its web "
                     "process is ended\n",
                     label.c_str());
        webkit_web_view_terminate_web_process(window.view.get());
    }
}

void ServerOriginGate::sync(bool closed) {
    expect_main_thread();
    bool open = m_gate->is_open();
    for (auto& [label, window] : m_windows) {
        if (!open && !window.filtered && m_filter) {
            webkit_user_content_manager_add_filter(window.content.get(), m_filter);
            window.filtered = true;
        } else if (open && window.filtered) {
            webkit_user_content_manager_remove_filter(window.content.get(), m_filter);
            window.filtered = false;
        }
    }
    if (!closed)
        return;
    if (open) {
        // Opened again meanwhile: the server's tree has the port, nothing is to be waited for.
        m_gate->windows_closed();
        return;
    }
    // The filter is on its way to every web process before any window is asked to leave, so
    // that what the old documents send from their unload handlers is blocked too; and the port
    // stays held until each has left.
    std::vector<std::string> labels;
    for (auto& [label, window] : m_windows) {
        const char* loading = webkit_web_view_get_uri(window.view.get());
        if (is_admin_server_address(window.committed) ||
            (loading && is_admin_server_address(loading))) {
            window.leaving = true;
            m_waiting = true;
        }
        // Copied first: leaving may load a page, and nothing here may change under the loop.
        labels.push_back(label);
    }
    m_waiting = true;
    if (!m_overdue_source)
        m_overdue_source = g_timeout_add(
            k_leave_overdue_ms,
            +[](gpointer data) -> gboolean {
                static_cast<ServerOriginGate*>(data)->leave_overdue();
                return G_SOURCE_REMOVE;
            },
            this);
    for (const std::string& label : labels)
        m_leave(label, false);
    check_left();
}

gboolean ServerOriginGate::decide(std::string_view label, const char* uri,
                                  WebKitPolicyDecision* decision) {
    expect_main_thread();
    if (!uri || !is_admin_server_address(uri))
        return FALSE;
    if (m_gate->is_open()) {
        // The filters may not have heard of the opening yet.
        sync(false);
        return FALSE;
    }
    auto held = std::make_shared<GObjectPtr<WebKitPolicyDecision>>(
        GObjectPtr<WebKitPolicyDecision>::retain(decision));
    std::weak_ptr<ServerOriginGate> weak = shared_from_this();
    m_gate->admit([weak, held, label = std::string(label)](bool allowed) {
        post_to_main([weak, held, label, allowed] {
            auto self = weak.lock();
            if (!self) {
                webkit_policy_decision_ignore(held->get());
                return;
            }
            self->settle(label, std::move(*held), allowed);
        });
    });
    return TRUE;
}

void ServerOriginGate::settle(const std::string& label, GObjectPtr<WebKitPolicyDecision> decision,
                              bool allowed) {
    expect_main_thread();
    // The gate may have closed again while the answer travelled here.
    if (allowed && m_gate->is_open()) {
        sync(false);
        webkit_policy_decision_use(decision.get());
        return;
    }
    webkit_policy_decision_ignore(decision.get());
    // A server page that asked for another (a reload, a link) would stay on a page it may no
    // longer talk to: it leaves, as on a close.
    m_leave(label, true);
}

} // namespace velm::gtk
