// The GTK host's windows by label: creating them, following their pages, and what callers ask of
// them.
#include "host/gtk/gtk_host.h"

#include "host/gtk/access.h"
#include "host/gtk/keys.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/new_window.h"
#include "host/gtk/own_scheme.h"
#include "host/gtk/page_bridge.h"
#include "host/gtk/screen_awake.h"
#include "host/gtk/shell_window.h"
#include "host/gtk/startup_trace.h"

#include <gdk/gdkx.h>

#include <utility>

namespace velm::gtk {

namespace {

// Scripts kept for a window whose first page has not loaded yet.
constexpr std::size_t k_max_scripts_after_load = 100;

// Handler for the bridge channel. It always returns TRUE with a string reply, so every message is
// answered, even a refused or malformed one.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    // A page that may not call is refused before its message is copied out of the engine.
    // The bridge's world posts JSON text; anything else did not come from it.
    std::string answer;
    // answer_page_call repeats this check. Here it keeps a refused window's message from being
    // converted at all.
    if (!may_call_shell(window->label, window->committed_uri)) {
        answer = reply_error(k_refused_text);
    } else {
        // A value that is not a string leaves json null and produces the malformed-call reply.
        GCharPtr json(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
        answer = json ? window->host->answer_page_call(*window, json.get())
                      : reply_error(k_malformed_call_text);
    }
    // The reply is built in the sending script's own JS context; the local reference is released
    // once it is handed over.
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

// Keeps each window's addresses current. A commit sets committed_uri and shown_uri and tells the
// page-shown hook. A finished load refreshes shown_uri and, the first time only, runs the queued
// scripts. Every other event returns before the watcher hears of a change.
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
        window->host->page_committed(*window);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        // The document may have changed its own address while it loaded.
        window->shown_uri = uri ? uri : "";
        // Only the first finished load flushes the queue. Scripts that run_script queued earlier
        // run in the order they came; later calls evaluate at once.
        if (!window->first_load_done) {
            window->first_load_done = true;
            // std::exchange takes the queue and leaves it empty before any script is evaluated.
            for (const std::string& script : std::exchange(window->scripts_after_load, {}))
                webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr);
        }
    } else {
        return;
    }
    window->host->windows_changed();
}

// Outside a load the address changes only within the document (history, fragment).
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    // During a load, load-changed records the addresses, so notify::uri changes are skipped here.
    if (webkit_web_view_is_loading(view))
        return;
    auto* window = static_cast<ShellWindow*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    window->shown_uri = uri ? uri : "";
    window->host->windows_changed();
}

// Every navigation, frames' and redirects included, is held to the shell's scheme rule, and
// then, on the admin, to the gate of the local server's origin, before any request is made.
// Other decisions are left to their own handlers and to WebKit.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // Only navigation actions are checked. Response and new-window decisions return FALSE and go
    // to other handlers and WebKit.
    auto* window = static_cast<ShellWindow*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A request without a URI is left to WebKit.
    if (!uri)
        return FALSE;
    // A navigation the scheme rule allows may still be taken by the origin gate through
    // decide_navigation. A refused one is ignored here, and TRUE keeps other handlers from
    // deciding it.
    if (may_go_to(view, window->committed_uri, uri, webkit_navigation_action_is_redirect(action)))
        return window->host->decide_navigation(*window, uri, decision);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The page (or WebKitWebDriver) asked to close: the window goes with its view.
void on_view_close(WebKitWebView*, gpointer data) {
    // Destroying the window emits destroy, whose handler removes the ShellWindow from the host.
    gtk_widget_destroy(static_cast<ShellWindow*>(data)->window.get());
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // Only full-screen changes matter here. FALSE lets GTK go on handling the event either way.
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) == 0)
        return FALSE;
    auto* window = static_cast<ShellWindow*>(data);
    // Confirms or corrects the value that set_fullscreen recorded when it made the request.
    window->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    window->host->windows_changed();
    return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<ShellWindow*>(data);
    // forget_window erases the host's entry, which frees this ShellWindow, so nothing may use
    // window after this call.
    window->host->forget_window(*window);
}

// Top frame only, before the page's own scripts; in the page's world unless one is named.
void add_user_script(WebKitUserContentManager* content, std::string_view source,
                     const char* world = nullptr) {
    // Copied so the C API gets NUL-terminated text.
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

} // namespace

// The map's std::less<> comparator lets a string_view search it without building a std::string.
ShellWindow* GtkHost::find(std::string_view label) {
    expect_main_thread();
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

Result<void> GtkHost::create_window(const WindowOptions& options) {
    // Runs entirely on the main thread while the caller waits for its Result. A label that is
    // already taken is refused before anything is built.
    return call_on_main([&]() -> Result<void> {
        if (find(options.label))
            return Error{"a window labelled \"" + options.label + "\" exists already"};
        auto shell_window = std::make_unique<ShellWindow>();
        ShellWindow& w = *shell_window;
        w.host = this;
        w.label = options.label;
        w.own_menu = options.menu;

        w.content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        // The bridge's scripts go in before options.init_scripts, so at document start the bridge
        // is set up before the caller's own scripts run.
        add_user_script(w.content.get(), bridge_page_script());
        add_user_script(w.content.get(), bridge_world_script(), k_bridge_world);
        for (const std::string& script : options.init_scripts)
            add_user_script(w.content.get(), script);
        // The handler is registered in the bridge world, so that world's scripts are the ones that
        // can post on this channel with a reply.
        webkit_user_content_manager_register_script_message_handler_with_reply(
            w.content.get(), k_bridge_channel, k_bridge_world);
        w.connect(w.content.get(), "script-message-with-reply-received::velm", on_script_message);

        // WebKitWebDriver may drive the main window only, and only with the switch.
        gboolean automated = m_context.automation && options.label == k_main_window;
        // web_context() and web_settings() build their shared objects on first use, so the first
        // window creates them. Windows with on_new_window share one settings object that lets
        // scripts open windows without a click.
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
        // A named parent that is not found is ignored. Placement then takes the first that
        // applies: parent, centered, position.
        ShellWindow* parent = options.parent ? find(*options.parent) : nullptr;
        if (parent) {
            gtk_window_set_transient_for(window, GTK_WINDOW(parent->window.get()));
            gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
        } else if (options.centered) {
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        } else if (options.position) {
            gtk_window_move(window, options.position->x, options.position->y);
        }
        if (options.fullscreen_on) {
            // Before the window maps: it appears on that monitor in full screen, never windowed.
            GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
            // An index past the last monitor falls back to plain full screen. For example, with 2
            // monitors, fullscreen_on 2 gives gtk_window_fullscreen.
            if (*options.fullscreen_on <
                static_cast<std::size_t>(gdk_display_get_n_monitors(display)))
                gtk_window_fullscreen_on_monitor(window, gtk_window_get_screen(window),
                                                 static_cast<int>(*options.fullscreen_on));
            else
                gtk_window_fullscreen(window);
            // Recorded on request; on_window_state corrects it once the window manager answers.
            w.fullscreen = true;
        }
        if (!options.resizable) {
            // A window that cannot be resized takes its content's request, not its default size.
            gtk_widget_set_size_request(GTK_WIDGET(w.view.get()), options.width, options.height);
            gtk_window_set_resizable(window, FALSE);
        }
        if (!options.minimizable)
            gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
        if (options.always_on_top)
            gtk_window_set_keep_above(window, TRUE);
        // The window manager then maps it without moving the keyboard to it.
        if (!options.takes_focus)
            gtk_window_set_focus_on_map(window, FALSE);
        // pack_end puts the view at the end of the vertical box, leaving the start of the box for
        // anything packed there.
        w.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), w.box);
        gtk_box_pack_end(GTK_BOX(w.box), GTK_WIDGET(w.view.get()), TRUE, TRUE, 0);
        w.connect(window, "window-state-event", on_window_state);
        w.connect(window, "destroy", on_window_destroy);
        w.awake = ScreenAwake::for_window(m_application, window, m_context.role, options.label);
        w.idle_pointer = IdlePointer::for_window(window, GTK_WIDGET(w.view.get()), m_context.role,
                                                 options.label);
        if (options.label == k_main_window)
            catch_shell_keys(w);

        // Recovery and the origin gate start watching before the first load is requested, so that
        // load is covered too.
        m_recovery.watch(options.label, w.view.get(), options.url);
        if (m_origin_gate)
            m_origin_gate->add_window(options.label, w.view.get(), w.content.get());
        // The window is inserted before show_menu_of and the load, so lookups by label during them
        // find it. w stays valid because the ShellWindow lives on the heap.
        m_windows.emplace(options.label, std::move(shell_window));
        show_menu_of(w);
        // The size is the page's: the window grows by its menu bar.
        gtk_window_set_default_size(window, options.width,
                                    options.height + w.menu_bar.natural_height());
        startup_mark("load-requested");
        load_as_shell(w.view.get(), options.url);
        gtk_widget_show_all(GTK_WIDGET(window));
        // show_all also shows a bar that was hidden before the window was.
        w.menu_bar.set_visible(w.menu_bar.visible());
        if (options.takes_focus)
            gtk_window_present(window);
        startup_mark("window-shown");
        // The watcher hears of the new window once the loop is idle.
        windows_changed();
        return {};
    });
}

void GtkHost::set_server_gate(std::shared_ptr<ServerGate> gate) {
    expect_main_thread();
    m_origin_gate =
        ServerOriginGate::create(std::move(gate), std::string(m_context.identity->identifier),
                                 [this](std::string_view label, bool shown_only) {
                                     // The callback goes through this, so it may only run while
                                     // the host lives.
                                     leave_server_origin(label, shown_only);
                                 });
}

void GtkHost::set_page_shown(std::function<void(Host&, std::string_view, std::string_view)> hook) {
    expect_main_thread();
    m_page_shown = std::move(hook);
}

void GtkHost::page_committed(const ShellWindow& window) {
    expect_main_thread();
    // The hook gets the window's label and the document just committed.
    if (m_page_shown)
        m_page_shown(*this, window.label, window.committed_uri);
}

gboolean GtkHost::decide_navigation(ShellWindow& window, const char* uri,
                                    WebKitPolicyDecision* decision) {
    expect_main_thread();
    // Without a gate, FALSE leaves an allowed navigation to WebKit.
    return m_origin_gate ? m_origin_gate->decide(window.label, uri, decision) : FALSE;
}

void GtkHost::leave_server_origin(std::string_view label, bool shown_only) {
    expect_main_thread();
    ShellWindow* w = find(label);
    // A window that is already gone has nothing to leave.
    if (!w)
        return;
    // The address being loaded counts as much as the one showing.
    const char* loading = webkit_web_view_get_uri(w->view.get());
    // With shown_only, only the committed document counts. Otherwise an address still loading
    // counts too, as long as the view reports one.
    if (is_admin_server_address(w->committed_uri) ||
        (!shown_only && loading && is_admin_server_address(loading)))
        m_recovery.leave_server_origin(label);
}

void GtkHost::watch_windows(std::function<void(Host&)> on_change) {
    expect_main_thread();
    m_window_watcher = std::move(on_change);
    // The watcher hears once soon after it is set, even if nothing changed.
    windows_changed();
}

void GtkHost::windows_changed() {
    expect_main_thread();
    // Coalesces changes: while an idle source is pending, further changes add nothing. The source
    // is cleared before the watcher runs, so a change made during the watcher schedules another
    // call.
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
    expect_main_thread();
    auto it = m_windows.find(window.label);
    // Compares the object as well as the label, so a stale ShellWindow never erases a newer window
    // that has the same label. Erasing frees the ShellWindow.
    if (it != m_windows.end() && it->second.get() == &window) {
        m_recovery.forget(window.label);
        if (m_origin_gate)
            m_origin_gate->forget_window(window.label);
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
        // Destroying the window emits destroy, and on_window_destroy removes the entry; the map is
        // not touched here.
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
        load_as_shell(w->view.get(), target);
        return {};
    });
}

Result<std::string> GtkHost::current_url(std::string_view label) {
    return call_on_main([&]() -> Result<std::string> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        // shown_uri stays empty until the first commit.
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

Result<void> GtkHost::set_fullscreen_on(std::string_view label, std::size_t monitor) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        GtkWindow* window = GTK_WINDOW(w->window.get());
        GdkDisplay* display = gtk_widget_get_display(w->window.get());
        // GDK numbers a screen's monitors as the display lists them. On X this moves the window
        // there first; on Wayland the compositor is told the output, the only placement it takes.
        if (monitor < static_cast<std::size_t>(gdk_display_get_n_monitors(display)))
            gtk_window_fullscreen_on_monitor(window, gtk_window_get_screen(window),
                                             static_cast<int>(monitor));
        else
            gtk_window_fullscreen(window);
        // Set on request, as set_fullscreen does; the window-state event confirms it later.
        w->fullscreen = true;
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
        // Geometry is reported in device pixels. For example, a monitor of 1920 by 1080 logical
        // units at scale 2 gives 3840 by 2160, with x and y doubled too, while window_origin keeps
        // the logical values.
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
                // GDK places windows in its own logical units, unscaled.
                .window_origin = WindowPosition{area.x, area.y},
            });
        }
        return list;
    });
}

bool GtkHost::places_windows() {
    // True only on an X11 display, where gtk_window_move places windows. On other displays it is
    // false.
    return call_on_main(
        [&] { return static_cast<bool>(GDK_IS_X11_DISPLAY(gdk_display_get_default())); });
}

Result<void> GtkHost::run_script(std::string_view label, std::string_view script) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        std::string text(script);
        // Before the first finished load, scripts are queued, not evaluated, and on_load_changed
        // runs them later.
        if (!w->first_load_done) {
            // The oldest go first: a window that never loads must not gather scripts forever.
            if (w->scripts_after_load.size() >= k_max_scripts_after_load)
                w->scripts_after_load.erase(w->scripts_after_load.begin());
            w->scripts_after_load.push_back(std::move(text));
            return {};
        }
        // Evaluated without a callback: neither the result nor any script error reaches the
        // caller.
        webkit_web_view_evaluate_javascript(w->view.get(), text.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
        return {};
    });
}

} // namespace velm::gtk
