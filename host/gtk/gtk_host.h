// The GTK 3 / WebKitGTK host: windows by label, menus, dialogs, the page bridge and events. One
// class, one file per concern: gtk_host.cpp and gtk_host_{windows,dialogs,page_calls,web_context}.
#pragma once

#include "core/shell/host.h"
#include "host/gtk/gobject_ptr.h"
#include "host/gtk/host_context.h"
#include "host/gtk/new_window.h"
#include "host/gtk/recovery.h"
#include "host/gtk/server_origin_gate.h"
#include "host/gtk/web_sandbox.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velm::gtk {

struct ShellWindow;
class EventRelay;

// Created on the main thread once GTK is up; lives until the loop ends. Its state is touched on
// the main thread only: every public operation from another thread is marshalled there.
class GtkHost final : public Host {
public:
    GtkHost(const HostContext& context, WebSandboxProbe& sandbox, GtkApplication* application,
            std::shared_ptr<EventRelay> events, CommandHandler commands, MenuHandler menu_handler,
            std::function<void(Host&, ShellKey)> key_handler);
    ~GtkHost() override;
    GtkHost(const GtkHost&) = delete;
    GtkHost& operator=(const GtkHost&) = delete;

    void emit(std::string_view event, const std::string& json_payload) override;

    std::string shell_page_url(std::string_view path) const override;
    Result<std::filesystem::path> resource_dir() const override;

    Result<void> create_window(const WindowOptions& options) override;
    bool has_window(std::string_view label) override;
    Result<void> close_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<bool> is_focused(std::string_view label) override;
    Result<void> navigate(std::string_view label, std::string_view url) override;
    Result<std::string> current_url(std::string_view label) override;
    Result<bool> is_fullscreen(std::string_view label) override;
    Result<void> set_fullscreen(std::string_view label, bool fullscreen) override;
    Result<void> set_fullscreen_on(std::string_view label, std::size_t monitor) override;
    Result<std::vector<Monitor>> monitors(std::string_view label) override;
    bool places_windows() override;
    Result<void> run_script(std::string_view label, std::string_view script) override;

    void watch_windows(std::function<void(Host&)> on_change) override;
    Result<void> catch_key(ShellKey key, bool caught) override;

    Result<void> set_application_menu(const Menu& menu) override;
    Result<void> set_window_menu(std::string_view label, const Menu& menu) override;
    Result<void> remove_window_menu(std::string_view label) override;
    Result<void> set_menu_bar_visible(std::string_view label, bool visible) override;
    Result<bool> is_menu_bar_visible(std::string_view label) override;
    Result<void> set_menu_entry_enabled(std::string_view id, bool enabled) override;
    Result<void> set_menu_entry_checked(std::string_view id, bool checked) override;

    void message_box_over(std::string_view parent, MessageKind kind,
                          std::string_view text) override;
    MessageChoice ask(std::string_view parent, std::string_view text,
                      std::string_view confirm_label, std::string_view decline_label) override;
    std::optional<std::filesystem::path>
    save_file_dialog(std::string_view suggested_name,
                     const std::optional<std::filesystem::path>& folder) override;

    void quit() override;
    WebSandboxState web_sandbox() override;
    bool kiosk() const override { return m_context.kiosk; }

    // Main thread: runs the event's listeners in every page allowed to listen.
    void deliver_event(std::string_view event, const std::string& json_payload);
    // Main thread: a page posted a call through the bridge of this window.
    std::string answer_page_call(ShellWindow& window, std::string_view message_json);
    // Main thread: the window is going away.
    void forget_window(ShellWindow& window);
    // Main thread: the main window's view, for WebKitWebDriver.
    WebKitWebView* automation_view();
    // Main thread: a menu entry was chosen.
    void menu_chosen(const std::string& window, const std::string& id);
    // Main thread, before any window exists: the admin's gate to the local server's origin.
    void set_server_gate(std::shared_ptr<ServerGate> gate);
    // Main thread, before any window exists: who hears of every committed top-level document.
    void set_page_shown(std::function<void(Host&, std::string_view, std::string_view)> hook);
    // Main thread: a window committed a top-level document.
    void page_committed(const ShellWindow& window);
    // Main thread: a navigation the scheme rules allowed; TRUE when the shell took the
    // decision (it may answer later), FALSE to leave it to WebKit.
    gboolean decide_navigation(ShellWindow& window, const char* uri,
                               WebKitPolicyDecision* decision);
    // Main thread: something the window watcher looks at changed; it hears of it once the
    // loop is idle.
    void windows_changed();
    // Main thread: a key was pressed in the main window; true when the shell took it.
    bool key_pressed(ShellKey key);

private:
    ShellWindow* find(std::string_view label);
    // Main thread: the window a dialog belongs to, the main window when that one is gone.
    GtkWindow* dialog_parent(std::string_view label);
    WebKitWebContext* web_context();
    WebKitSettings* web_settings(NewWindowRequests requests);
    // Main thread: the window's bar for its own menu, else the application menu.
    void show_menu_of(ShellWindow& window);
    void update_entry(std::string_view id, const std::function<void(MenuEntry&)>& change);
    // Main thread: the gate closed (or refused the window a document); the window leaves the
    // server's origin if it shows it (`shown_only`: as its committed document).
    void leave_server_origin(std::string_view label, bool shown_only);
    std::optional<nlohmann::ordered_json>
    answer_facility(ShellWindow& window, std::string_view name, const nlohmann::json& args);

    const HostContext& m_context;
    WebSandboxProbe& m_sandbox;
    GtkApplication* m_application;
    std::shared_ptr<EventRelay> m_events;
    CommandHandler m_commands;
    MenuHandler m_menu_handler;
    std::shared_ptr<ServerOriginGate> m_origin_gate;
    std::function<void(Host&, std::string_view, std::string_view)> m_page_shown;
    std::function<void(Host&, ShellKey)> m_key_handler;
    std::function<void(Host&)> m_window_watcher;
    guint m_watch_source = 0;
    std::set<ShellKey> m_caught_keys;
    GObjectPtr<WebKitWebContext> m_web_context;
    GObjectPtr<WebKitSettings> m_settings;
    GObjectPtr<WebKitSettings> m_handler_window_settings;
    std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> m_windows;
    std::optional<Menu> m_application_menu;
    Recovery m_recovery;
};

// Carries events from any thread to whichever host is running; silent before and after.
class EventRelay final : public EventSink, public std::enable_shared_from_this<EventRelay> {
public:
    void emit(std::string_view event, const std::string& json_payload) override;
    // Main thread only.
    void attach(GtkHost* host) { m_host = host; }

private:
    GtkHost* m_host = nullptr; // read on the main thread only
};

} // namespace velm::gtk
