// The GTK 3 / WebKitGTK host: its life, events to every page, the way out.
#include "host/gtk/gtk_host.h"

#include "core/platform/known_folders.h"
#include "host/gtk/access.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/page_bridge.h"
#include "host/gtk/shell_window.h"

namespace velm::gtk {

// m_recovery is given a callback that turns a path into a shell address through shell_page_url,
// and that callback keeps a pointer to this host.
GtkHost::GtkHost(const HostContext& context, WebSandboxProbe& sandbox, GtkApplication* application,
                 std::shared_ptr<EventRelay> events, CommandHandler commands,
                 MenuHandler menu_handler, std::function<void(Host&, ShellKey)> key_handler)
    : m_context(context), m_sandbox(sandbox), m_application(application),
      m_events(std::move(events)), m_commands(std::move(commands)),
      m_menu_handler(std::move(menu_handler)), m_key_handler(std::move(key_handler)),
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

// Main thread only. Recovery notes every event, even one for which no delivery script can be made.
void GtkHost::deliver_event(std::string_view event, const std::string& json_payload) {
    expect_main_thread();
    m_recovery.note_event(event, json_payload);
    auto script = event_delivery_script(event, json_payload);
    if (!script)
        return;
    // The check uses each window's committed address. A window that shows another origin, or any
    // window other than the main one, gets nothing.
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

// The directory that holds the executable. Failing to find the executable passes its error
// through.
Result<std::filesystem::path> GtkHost::resource_dir() const {
    auto executable = executable_path();
    if (!executable)
        return Error{executable.error()};
    return executable.value().parent_path();
}

// The quit is posted to the main loop instead of being done in place.
void GtkHost::quit() {
    GApplication* application = G_APPLICATION(m_application);
    post_to_main([application] { g_application_quit(application); });
}

// The sandbox probe's result is read through call_on_main.
WebSandboxState GtkHost::web_sandbox() {
    return call_on_main([&] { return m_sandbox.result(); });
}

// Null when no window is labelled as the main one.
WebKitWebView* GtkHost::automation_view() {
    expect_main_thread();
    ShellWindow* main = find(k_main_window);
    return main ? main->view.get() : nullptr;
}

// shared_from_this keeps the relay alive until the posted task runs. The event name is copied into
// a string because the caller's view may be gone by then. The host is checked when the task runs,
// so events that arrive after attach(nullptr) are dropped.
void EventRelay::emit(std::string_view event, const std::string& json_payload) {
    auto self = shared_from_this();
    post_to_main([self, event = std::string(event), json_payload] {
        if (self->m_host)
            self->m_host->deliver_event(event, json_payload);
    });
}

} // namespace velm::gtk
