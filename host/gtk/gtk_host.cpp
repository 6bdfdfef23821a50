// The GTK 3 / WebKitGTK host: windows by label, menus, dialogs, the page bridge and events.
#include "host/gtk/gtk_host.h"

#include "core/platform/known_folders.h"
#include "host/gtk/access.h"
#include "host/gtk/downloads.h"
#include "host/gtk/keys.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/new_window.h"
#include "host/gtk/page_bridge.h"
#include "host/gtk/screen_awake.h"
#include "host/gtk/shell_window.h"
#include "host/gtk/startup_trace.h"

#include <cstdio>
#include <exception>
#include <future>

namespace velm::gtk {

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    // A page that may not call is refused before its message is copied out of the engine.
    // The bridge's world posts JSON text; anything else did not come from it.
    std::string answer;
    if (!may_call_shell(window->label, window->committed_uri)) {
        answer = reply_error(k_refused_text);
    } else {
        GCharPtr json(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
        answer = json ? window->host->answer_page_call(*window, json.get())
                      : reply_error(k_malformed_call_text);
    }
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED)
        startup_mark_once("page-loaded");
    else if (event == WEBKIT_LOAD_COMMITTED)
        startup_mark_once("page-committed");
    auto* window = static_cast<ShellWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED) {
        window->committed_uri = uri ? uri : "";
        window->shown_uri = window->committed_uri;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // The document may have changed its own address while it loaded.
        window->shown_uri = uri ? uri : "";
    } else {
        return;
    }
    window->host->windows_changed();
}

// Outside a load the address changes only within the document (history, fragment).
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    if (webkit_web_view_is_loading(view))
        return;
    auto* window = static_cast<ShellWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    window->shown_uri = uri ? uri : "";
    window->host->windows_changed();
}

// Top-level navigations (redirects included) go through the shell's navigation policy; other
// decisions are left to their own handlers and to WebKit.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    auto* window = static_cast<ShellWindow*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || window->host->may_navigate(*window, uri))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page (or WebKitWebDriver) asked to close: the window goes with its view.
void on_view_close(WebKitWebView*, gpointer data) {
    gtk_widget_destroy(static_cast<ShellWindow*>(data)->window.get());
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) == 0)
        return FALSE;
    auto* window = static_cast<ShellWindow*>(data);
    window->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    window->host->windows_changed();
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    window->host->forget_window(*window);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<GtkHost*>(data)->automation_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    startup_mark_once("page-requested");
    const PageStore& pages = *static_cast<const PageStore*>(data);
    auto name = shell_page_name(webkit_uri_scheme_request_get_uri(request));
    auto page = name ? pages.find(*name) : std::nullopt;
    // Anything but a stored file, a traversal or another host included, is simply not there.
    std::string body = page ? std::move(page->content) : std::string("not found");
    std::string mime(page ? page->mime_type : std::string_view("text/plain"));

    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, page ? 200 : 404, page ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type = mime;
    if (mime.starts_with("text/") || mime == "application/json")
        content_type += "; charset=utf-8";
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Top frame only, before the page's own scripts; in the page's world unless one is named.
void add_user_script(WebKitUserContentManager* content, std::string_view source,
                     const char* world = nullptr) {
    std::string text(source);
    const auto frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    const auto time = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
    WebKitUserScript* script =
        world
            ? webkit_user_script_new_for_world(text.c_str(), frames, time, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, time, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

// Waits for a dialog that the main thread shows. On the main thread itself the dialog runs
// in a nested loop instead.
int run_dialog(const std::function<GtkDialog*()>& build) {
    if (on_main_thread()) {
        GtkDialog* dialog = build();
        int response = gtk_dialog_run(dialog);
        gtk_widget_destroy(GTK_WIDGET(dialog));
        return response;
    }
    std::promise<int> answer;
    auto result = answer.get_future();
    post_to_main([&] {
        GtkDialog* dialog = build();
        auto* done =
            new std::function<void(int)>([&answer](int response) { answer.set_value(response); });
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                (*static_cast<std::function<void(int)>*>(data))(response);
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            done,
            [](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
            G_CONNECT_DEFAULT);
        gtk_widget_show_all(GTK_WIDGET(dialog));
    });
    return result.get();
}

GtkMessageType message_type(MessageKind kind) {
    switch (kind) {
    case MessageKind::Info:
        return GTK_MESSAGE_INFO;
    case MessageKind::Warning:
        return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
        return GTK_MESSAGE_ERROR;
    }
    return GTK_MESSAGE_INFO;
}

} // namespace

GtkHost::GtkHost(const HostContext& context, GtkApplication* application,
                 std::shared_ptr<EventRelay> events, CommandHandler commands,
                 std::function<void(Host&, std::string_view)> menu_handler,
                 std::function<void(Host&, ShellKey)> key_handler)
    : m_context(context), m_application(application), m_events(std::move(events)),
      m_commands(std::move(commands)), m_menu_handler(std::move(menu_handler)),
      m_key_handler(std::move(key_handler)),
      m_recovery([this](std::string_view path) { return shell_page_url(path); }) {}

GtkHost::~GtkHost() {
    if (m_watch_source)
        g_source_remove(m_watch_source);
    // Handlers first: a window destroyed later must not call back into a dead host.
    auto windows = std::move(m_windows);
    windows.clear();
}

void GtkHost::emit(std::string_view event, const std::string& json_payload) {
    m_events->emit(event, json_payload);
}

void GtkHost::deliver_event(std::string_view event, const std::string& json_payload) {
    m_recovery.note_event(event, json_payload);
    auto script = event_delivery_script(event, json_payload);
    if (!script)
        return;
    for (auto& [label, window] : m_windows) {
        // Events are a facility of the shell's own page in the main window only.
        if (may_call_shell(label, window->committed_uri))
            webkit_web_view_evaluate_javascript(window->view.get(), script->c_str(), -1, nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    }
}

std::string GtkHost::shell_page_url(std::string_view path) const {
    std::string url = std::string(k_shell_scheme) + "://" + std::string(k_shell_host);
    if (path.empty() || path.front() != '/')
        url += '/';
    url += path;
    return url;
}

Result<std::filesystem::path> GtkHost::resource_dir() const {
    auto executable = executable_path();
    if (!executable)
        return Error{executable.error()};
    return executable.value().parent_path();
}

WebKitSettings* GtkHost::web_settings(NewWindowRequests requests) {
    auto& settings =
        requests == NewWindowRequests::ToHandler ? m_handler_window_settings : m_settings;
    if (settings)
        return settings.get();
    settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
    if (m_context.tuned_web_settings) {
        // No back/forward UI in the shell, so cached pages would only hold memory.
        webkit_settings_set_enable_page_cache(settings.get(), FALSE);
        // The technician and admin screens are documents and forms; compositing them on the
        // GPU costs a GL context per web process for nothing. The TV display animates and
        // plays media full screen, so it keeps WebKit's own choice.
        if (m_context.role != Role::Tv)
            webkit_settings_set_hardware_acceleration_policy(
                settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // The engine drops a script's window request made without a click before anyone sees it;
    // where the shell's own handler decides, every request has to reach it.
    if (requests == NewWindowRequests::ToHandler)
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    return settings.get();
}

WebKitWebContext* GtkHost::web_context() {
    if (m_web_context)
        return m_web_context.get();
    m_web_context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new());
    WebKitWebContext* context = m_web_context.get();
    if (m_context.tuned_web_settings)
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    // The context outlives the web context: the host is torn down before the builder.
    webkit_web_context_register_uri_scheme(context, k_shell_scheme.data(), on_scheme_request,
                                           const_cast<PageStore*>(&m_context.pages), nullptr);
    // Module scripts of the shell's pages are fetched in CORS mode from their own origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(context), k_shell_scheme.data());
    // Only the admin main window asks where to save; every other download gets the safe default.
    handle_downloads(context, *this, *m_context.identity, [this](WebKitWebView* view) {
        ShellWindow* main = m_context.role == Role::Admin ? find(k_main_window) : nullptr;
        return main && main->view.get() == view;
    });
    if (m_context.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    startup_mark("web-context");
    return context;
}

ShellWindow* GtkHost::find(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

Result<void> GtkHost::create_window(const WindowOptions& options) {
    return call_on_main([&]() -> Result<void> {
        if (find(options.label))
            return Error{"a window labelled \"" + options.label + "\" exists already"};
        auto shell_window = std::make_unique<ShellWindow>();
        ShellWindow& w = *shell_window;
        w.host = this;
        w.label = options.label;
        w.own_menu = options.menu;

        w.content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        add_user_script(w.content.get(), bridge_page_script());
        add_user_script(w.content.get(), bridge_world_script(), k_bridge_world);
        for (const std::string& script : options.init_scripts)
            add_user_script(w.content.get(), script);
        webkit_user_content_manager_register_script_message_handler_with_reply(
            w.content.get(), k_bridge_channel, k_bridge_world);
        w.connect(w.content.get(), "script-message-with-reply-received::velm", on_script_message);

        // WebKitWebDriver may drive the main window only, and only with the switch.
        gboolean automated = m_context.automation && options.label == k_main_window;
        w.view = GObjectPtr<WebKitWebView>::retain(WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "settings",
                         web_settings(options.on_new_window ? NewWindowRequests::ToHandler
                                                            : NewWindowRequests::EngineDefault),
                         "user-content-manager", w.content.get(), "is-controlled-by-automation",
                         automated, nullptr)));
        w.connect(w.view.get(), "load-changed", on_load_changed);
        w.connect(w.view.get(), "decide-policy", on_decide_policy);
        w.connect(w.view.get(), "close", on_view_close);
        w.connect(w.view.get(), "notify::uri", on_uri_changed);
        if (options.on_new_window)
            refuse_new_windows(w, options.on_new_window);

        w.window = GObjectPtr<GtkWidget>::retain(gtk_application_window_new(m_application));
        GtkWindow* window = GTK_WINDOW(w.window.get());
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
        gtk_window_set_title(window, options.title.c_str());
        if (options.centered)
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        else if (options.position)
            gtk_window_move(window, options.position->x, options.position->y);
        if (!options.resizable) {
            // A window that cannot be resized takes its content's request, not its default size.
            gtk_widget_set_size_request(GTK_WIDGET(w.view.get()), options.width, options.height);
            gtk_window_set_resizable(window, FALSE);
        }
        if (!options.minimizable)
            gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
        if (options.always_on_top)
            gtk_window_set_keep_above(window, TRUE);
        w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), w.box);
        gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view.get()), TRUE, TRUE, 0);
        w.connect(window, "window-state-event", on_window_state);
        w.connect(window, "destroy", on_window_destroy);
        w.awake = ScreenAwake::for_window(m_application, window, m_context.role, options.label);
        if (options.label == k_main_window)
            catch_shell_keys(w);

        m_recovery.watch(options.label, w.view.get(), options.url);
        m_windows.emplace(options.label, std::move(shell_window));
        show_menu_of(w);
        // The size is the page's: the window grows by its menu bar.
        gtk_window_set_default_size(window, options.width,
                                    options.height + w.menu_bar.natural_height());
        startup_mark("load-requested");
        webkit_web_view_load_uri(w.view.get(), options.url.c_str());
        gtk_widget_show_all(GTK_WIDGET(window));
        // show_all also shows a bar that was hidden before the window was.
        w.menu_bar.set_visible(w.menu_bar.visible());
        gtk_window_present(window);
        startup_mark("window-shown");
        windows_changed();
        return {};
    });
}

void GtkHost::watch_windows(std::function<void(Host&)> on_change) {
    m_window_watcher = std::move(on_change);
    windows_changed();
}

void GtkHost::windows_changed() {
    if (!m_window_watcher || m_watch_source)
        return;
    m_watch_source = g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* host = static_cast<GtkHost*>(data);
            host->m_watch_source = 0;
            host->m_window_watcher(*host);
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkHost::forget_window(ShellWindow& window) {
    auto it = m_windows.find(window.label);
    if (it != m_windows.end() && it->second.get() == &window) {
        m_recovery.forget(window.label);
        m_windows.erase(it);
        windows_changed();
    }
}

bool GtkHost::has_window(std::string_view label) {
    return call_on_main([&] { return find(label) != nullptr; });
}

Result<void> GtkHost::close_window(std::string_view label) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        gtk_widget_destroy(w->window.get());
        return {};
    });
}

Result<void> GtkHost::focus_window(std::string_view label) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        gtk_window_present(GTK_WINDOW(w->window.get()));
        return {};
    });
}

Result<bool> GtkHost::is_focused(std::string_view label) {
    return call_on_main([&]() -> Result<bool> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window.get())));
    });
}

Result<void> GtkHost::navigate(std::string_view label, std::string_view url) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        std::string target(url);
        webkit_web_view_load_uri(w->view.get(), target.c_str());
        return {};
    });
}

Result<std::string> GtkHost::current_url(std::string_view label) {
    return call_on_main([&]() -> Result<std::string> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        if (w->shown_uri.empty())
            return Error{"no page is showing yet"};
        return w->shown_uri;
    });
}

Result<bool> GtkHost::is_fullscreen(std::string_view label) {
    return call_on_main([&]() -> Result<bool> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        return w->fullscreen;
    });
}

Result<void> GtkHost::set_fullscreen(std::string_view label, bool fullscreen) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        if (fullscreen)
            gtk_window_fullscreen(GTK_WINDOW(w->window.get()));
        else
            gtk_window_unfullscreen(GTK_WINDOW(w->window.get()));
        // The window manager answers later; until it does, the request is the state, so a
        // second toggle right after the first goes back instead of asking again.
        w->fullscreen = fullscreen;
        return {};
    });
}

Result<std::vector<Monitor>> GtkHost::monitors(std::string_view label) {
    return call_on_main([&]() -> Result<std::vector<Monitor>> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        GdkDisplay* display = gtk_widget_get_display(w->window.get());
        std::vector<Monitor> list;
        for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle area;
            gdk_monitor_get_geometry(monitor, &area);
            int scale = gdk_monitor_get_scale_factor(monitor);
            const char* model = gdk_monitor_get_model(monitor);
            list.push_back(Monitor{
                .name = model ? model : "",
                .x = area.x * scale,
                .y = area.y * scale,
                .width = area.width * scale,
                .height = area.height * scale,
                .scale_factor = static_cast<double>(scale),
            });
        }
        return list;
    });
}

Result<void> GtkHost::run_script(std::string_view label, std::string_view script) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        std::string text(script);
        webkit_web_view_evaluate_javascript(w->view.get(), text.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    });
}

void GtkHost::message_box(MessageKind kind, std::string_view text) {
    std::string message(text);
    run_dialog([&]() -> GtkDialog* {
        ShellWindow* main = find(k_main_window);
        GtkWidget* dialog = gtk_message_dialog_new(main ? GTK_WINDOW(main->window.get()) : nullptr,
                                                   GTK_DIALOG_MODAL, message_type(kind),
                                                   GTK_BUTTONS_OK, "%s", message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog),
                             std::string(m_context.identity->product_name).c_str());
        return GTK_DIALOG(dialog);
    });
}

MessageChoice GtkHost::ask(std::string_view text, std::string_view confirm_label,
                           std::string_view decline_label) {
    std::string message(text), confirm(confirm_label), decline(decline_label);
    int response = run_dialog([&]() -> GtkDialog* {
        ShellWindow* main = find(k_main_window);
        GtkWidget* dialog = gtk_message_dialog_new(main ? GTK_WINDOW(main->window.get()) : nullptr,
                                                   GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                                   GTK_BUTTONS_NONE, "%s", message.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), decline.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), confirm.c_str(), GTK_RESPONSE_ACCEPT);
        gtk_window_set_title(GTK_WINDOW(dialog),
                             std::string(m_context.identity->product_name).c_str());
        return GTK_DIALOG(dialog);
    });
    return response == GTK_RESPONSE_ACCEPT ? MessageChoice::Confirmed : MessageChoice::Declined;
}

std::optional<std::filesystem::path> GtkHost::save_file_dialog(std::string_view suggested_name) {
    std::string name(suggested_name);
    std::optional<std::filesystem::path> chosen;
    int response = run_dialog([&]() -> GtkDialog* {
        ShellWindow* main = find(k_main_window);
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            nullptr, main ? GTK_WINDOW(main->window.get()) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE,
            "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
        g_signal_connect(dialog, "response",
                         G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                             if (response != GTK_RESPONSE_ACCEPT)
                                 return;
                             GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self)));
                             if (file)
                                 *static_cast<std::optional<std::filesystem::path>*>(data) =
                                     std::filesystem::path(file.get());
                         }),
                         &chosen);
        return GTK_DIALOG(dialog);
    });
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    return chosen;
}

void GtkHost::quit() {
    GApplication* application = G_APPLICATION(m_application);
    post_to_main([application] { g_application_quit(application); });
}

WebKitWebView* GtkHost::automation_view() {
    ShellWindow* main = find(k_main_window);
    return main ? main->view.get() : nullptr;
}

std::optional<nlohmann::ordered_json>
GtkHost::answer_facility(ShellWindow& window, std::string_view name, const nlohmann::json& args) {
    const AppIdentity& identity = *m_context.identity;
    GtkWindow* gtk_window = GTK_WINDOW(window.window.get());
    if (name == "host:app_name")
        return std::string(identity.product_name);
    if (name == "host:app_version")
        return std::string(identity.version);
    if (name == "host:app_identifier")
        return std::string(identity.identifier);
    if (name == "host:listen") {
        auto event = args.find("event");
        if (event == args.end() || !event->is_string())
            return std::nullopt;
        return nullptr;
    }
    if (name == "host:window_title") {
        const char* title = gtk_window_get_title(gtk_window);
        return std::string(title ? title : "");
    }
    if (name == "host:window_inner_size") {
        // The page's viewport: the window without its menu bar.
        GtkWidget* view = GTK_WIDGET(window.view.get());
        return nlohmann::ordered_json{{"width", gtk_widget_get_allocated_width(view)},
                                      {"height", gtk_widget_get_allocated_height(view)}};
    }
    if (name == "host:window_state") {
        GdkWindow* gdk_window = gtk_widget_get_window(window.window.get());
        GdkWindowState state = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
        return nlohmann::ordered_json{
            {"fullscreen", window.fullscreen},
            {"maximized", (state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
            {"focused", static_cast<bool>(gtk_window_is_active(gtk_window))},
            {"visible", static_cast<bool>(gtk_widget_is_visible(window.window.get()))},
        };
    }
    if (name == "host:monitors") {
        auto list = monitors(window.label);
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        if (list) {
            for (const Monitor& m : list.value())
                out.push_back({{"name", m.name},
                               {"x", m.x},
                               {"y", m.y},
                               {"width", m.width},
                               {"height", m.height},
                               {"scaleFactor", m.scale_factor}});
        }
        return out;
    }
    return std::nullopt;
}

bool GtkHost::may_navigate(const ShellWindow& window, std::string_view url) {
    return !m_navigation_policy || m_navigation_policy(*this, window.label, url);
}

std::string GtkHost::answer_page_call(ShellWindow& window, std::string_view message_json) {
    startup_mark_once("first-page-call");
    // Decided from the window, the committed document and the origin the bridge's own world
    // saw; nothing the page chose counts.
    if (!may_call_shell(window.label, window.committed_uri))
        return reply_error(k_refused_text);
    auto call = parse_page_call(message_json);
    if (!call)
        return reply_error(k_malformed_call_text);
    if (!is_shell_origin(call->origin))
        return reply_error(k_refused_text);
    try {
        if (call->command.starts_with("host:")) {
            auto answer = answer_facility(window, call->command, call->args);
            return answer ? reply_value(*answer) : reply_error(k_unknown_command_text);
        }
        CommandOutcome outcome = m_commands(call->command, call->args);
        switch (outcome.kind) {
        case CommandOutcome::Kind::Value:
            return reply_value(outcome.value);
        case CommandOutcome::Kind::Error:
            return reply_error(outcome.error);
        case CommandOutcome::Kind::NotOurs:
            break;
        }
        return reply_error(k_unknown_command_text);
    } catch (const std::exception& error) {
        // Nothing may unwind through GTK's signal emission.
        std::fprintf(stderr, "velm: command %s failed: %s\n", call->command.c_str(), error.what());
        return reply_error("internal error");
    }
}

void EventRelay::emit(std::string_view event, const std::string& json_payload) {
    auto self = shared_from_this();
    post_to_main([self, event = std::string(event), json_payload] {
        if (self->m_host)
            self->m_host->deliver_event(event, json_payload);
    });
}

} // namespace velm::gtk
