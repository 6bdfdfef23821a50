// The admin host's gate to the local server's origin: the content filter, held documents, and
// windows that leave the origin when it closes.
#include "host/gtk/server_origin_gate.h"

#include "host/gtk/main_thread.h"

#include <cstdio>
#include <utility>

namespace velm::gtk {

namespace {

constexpr const char* k_filter_id = "velm-server-origin";
// Every load of the local server's origin (WebKit's addresses always have a path; its content
// rules take no alternatives), whatever asks for it (document, frame, script,
// image, fetch, form, beacon), except those of the shell's own pages, whose health probe
// carries no credentials and is how a stranger on the port is found.
constexpr const char* k_filter_rules =
    R"json([{"trigger": {"url-filter": "^http://127\\.0\\.0\\.1:4200/",)json"
    R"json("unless-top-url": ["^velm:"]}, "action": {"type": "block"}}])json";
// How often the gate looks at the port without a request: a stranger that took it, or the
// server back on it, is noticed within this time.
constexpr guint k_recheck_ms = 1000;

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
    self->compile(app_identifier);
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
    m_gate->set_watcher({});
    if (m_filter)
        webkit_user_content_filter_unref(m_filter);
}

void ServerOriginGate::compile(const std::string& app_identifier) {
    // The user's own cache: no other user can put a filter of theirs in its place.
    GCharPtr folder(g_build_filename(g_get_user_cache_dir(), app_identifier.c_str(),
                                     "content-filters", nullptr));
    m_store = GObjectPtr<WebKitUserContentFilterStore>::adopt(
        webkit_user_content_filter_store_new(folder.get()));
    GBytes* source =
        g_bytes_new_static(k_filter_rules, std::char_traits<char>::length(k_filter_rules));
    auto* weak = new std::weak_ptr<ServerOriginGate>(shared_from_this());
    webkit_user_content_filter_store_save(
        m_store.get(), k_filter_id, source, nullptr,
        +[](GObject* store, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::weak_ptr<ServerOriginGate>> weak(
                static_cast<std::weak_ptr<ServerOriginGate>*>(data));
            GErrorPtr error;
            WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
                WEBKIT_USER_CONTENT_FILTER_STORE(store), result, error.out());
            if (!filter) {
                std::fprintf(stderr,
                             "velm: the server origin's content filter could not be built: %s; "
                             "the admin's windows are held to its documents only\n",
                             error.message());
                return;
            }
            if (auto self = weak->lock())
                self->compiled(filter);
            else
                webkit_user_content_filter_unref(filter);
        },
        weak);
    g_bytes_unref(source);
}

void ServerOriginGate::compiled(WebKitUserContentFilter* filter) {
    m_filter = filter;
    sync(false);
}

void ServerOriginGate::add_window(std::string_view label, WebKitUserContentManager* content) {
    expect_main_thread();
    Window window{GObjectPtr<WebKitUserContentManager>::retain(content), false};
    m_windows.insert_or_assign(std::string(label), std::move(window));
    sync(false);
}

void ServerOriginGate::forget_window(std::string_view label) {
    expect_main_thread();
    auto it = m_windows.find(label);
    if (it != m_windows.end())
        m_windows.erase(it);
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
    if (closed && !open) {
        // Blocked everywhere now: the port may go.
        m_gate->windows_closed();
        // Copied first: leaving may load a page, and nothing here may change under the loop.
        std::vector<std::string> labels;
        for (const auto& [label, window] : m_windows)
            labels.push_back(label);
        for (const std::string& label : labels)
            m_leave(label, false);
    }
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
