// The GTK host's answers to page calls: who may call, the host facilities, the commands.
#include "host/gtk/gtk_host.h"

#include "host/gtk/access.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/page_bridge.h"
#include "host/gtk/shell_window.h"
#include "host/gtk/startup_trace.h"

#include <cstdio>
#include <exception>
#include <memory>

namespace velm::gtk {

// Answers the "host:" facilities from the window and the application identity. nullopt means the
// name is not one of them, or host:listen arrived without a string "event". The caller turns
// nullopt into an unknown-command reply.
std::optional<nlohmann::ordered_json>
GtkHost::answer_facility(ShellWindow& window, std::string_view name, const nlohmann::json& args) {
    expect_main_thread();
    const AppIdentity& identity = *m_context.identity;
    GtkWindow* gtk_window = GTK_WINDOW(window.window.get());
    if (name == "host:app_name")
        return std::string(identity.product_name);
    if (name == "host:app_version")
        return std::string(identity.version);
    if (name == "host:app_identifier")
        return std::string(identity.identifier);
    // Only checks the arguments: a string "event" gives JSON null, while a missing or non-string
    // one gives nullopt and so an error.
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
        // Before the window is realised it has no GdkWindow. The empty state then reports it as
        // not maximized.
        GdkWindowState state = gdk_window ? gdk_window_get_state(gdk_window) : GdkWindowState{};
        return nlohmann::ordered_json{
            {"fullscreen", window.fullscreen},
            {"maximized", (state & GDK_WINDOW_STATE_MAXIMIZED) != 0},
            {"focused", static_cast<bool>(gtk_window_is_active(gtk_window))},
            {"visible", static_cast<bool>(gtk_widget_is_visible(window.window.get()))},
        };
    }
    if (name == "host:monitors") {
        // A failed lookup gives an empty array, not an error.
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

// The checks run in this order: may the window and its committed document call, does the message
// parse, and is its origin the shell's. Only then is the call dispatched, "host:" names here and
// everything else to m_commands.
std::string GtkHost::answer_page_call(ShellWindow& window, std::string_view message_json) {
    expect_main_thread();
    startup_mark_once("first-page-call");
    // Decided from the window, the committed document and the origin the bridge's own world
    // saw; nothing the page chose counts.
    if (!may_call_shell(window.label, window.committed_uri))
        return reply_error(k_refused_text);
    auto call = parse_page_call(message_json);
    if (!call)
        return reply_error(k_malformed_call_text);
    // The origin named in the parsed call is checked as well, after the window-based check above.
    if (!is_shell_origin(call->origin))
        return reply_error(k_refused_text);
    try {
        if (call->command.starts_with("host:")) {
            auto answer = answer_facility(window, call->command, call->args);
            return answer ? reply_value(*answer) : reply_error(k_unknown_command_text);
        }
        // A NotOurs outcome leaves the switch and gets the same unknown-command reply as an
        // unknown facility.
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
        // The exception's message goes to stderr only; the page gets a generic error.
        return reply_error("internal error");
    }
}

} // namespace velm::gtk
