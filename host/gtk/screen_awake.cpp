// The screen held awake while a TV display is up.
#include "host/gtk/screen_awake.h"

#include "host/gtk/access.h"
#include "host/gtk/main_thread.h"

#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

#include <cstdio>

namespace velm::gtk {

namespace {

constexpr const char* k_inhibit_reason = "Showing the shop's TV display";
constexpr const char* k_screen_saver_name = "org.freedesktop.ScreenSaver";
constexpr const char* k_screen_saver_path = "/org/freedesktop/ScreenSaver";
// A service that is there answers at once; one that hangs must not hold the request for the
// bus's default 25 s before the line on standard error.
constexpr int k_screen_saver_timeout_ms = 5000;

void screen_saver_uninhibit(GDBusConnection* bus, guint32 cookie) {
    // Nobody waits for the answer: a service that went away has dropped the cookie with us.
    g_dbus_connection_call(bus, k_screen_saver_name, k_screen_saver_path, k_screen_saver_name,
                           "UnInhibit", g_variant_new("(u)", cookie), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, k_screen_saver_timeout_ms, nullptr,
                           nullptr, nullptr);
}

} // namespace

struct ScreenAwake::ScreenSaverCall {
    // Null once the owner let go or went: a cookie that still comes is handed back at once.
    ScreenAwake* owner;
    GObjectPtr<GDBusConnection> bus;

    // On the main thread: the call was made there, from its main context.
    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        expect_main_thread();
        std::unique_ptr<ScreenSaverCall> call(static_cast<ScreenSaverCall*>(data));
        GErrorPtr error;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out());
        std::optional<guint32> cookie;
        if (reply) {
            guint32 value = 0;
            g_variant_get(reply, "(u)", &value);
            g_variant_unref(reply);
            cookie = value;
        }
        if (!call->owner) {
            if (cookie)
                screen_saver_uninhibit(call->bus.get(), *cookie);
            return;
        }
        call->owner->m_screen_saver_call = nullptr;
        call->owner->m_screen_saver_bus = std::move(call->bus);
        call->owner->screen_saver_answered(cookie, error ? error.message() : nullptr);
    }
};

std::unique_ptr<ScreenAwake> ScreenAwake::for_window(GtkApplication* application, GtkWindow* window,
                                                     Role role, std::string_view label) {
    expect_main_thread();
    if (role == Role::Tv && label == k_main_window)
        return std::make_unique<ScreenAwake>(application, window, AwakeWhile::Shown);
    if (label == "tv")
        return std::make_unique<ScreenAwake>(application, window, AwakeWhile::FullScreen);
    return nullptr;
}

ScreenAwake::ScreenAwake(GtkApplication* application, GtkWindow* window, AwakeWhile rule)
    : m_application(application), m_window(window), m_rule(rule) {
    m_handlers = {
        g_signal_connect(window, "map", G_CALLBACK(on_change), this),
        g_signal_connect(window, "unmap", G_CALLBACK(on_change), this),
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this),
    };
    update(false);
}

ScreenAwake::~ScreenAwake() {
    for (gulong id : m_handlers)
        g_signal_handler_disconnect(m_window, id);
    release();
}

void ScreenAwake::on_change(GtkWidget*, gpointer data) {
    auto* self = static_cast<ScreenAwake*>(data);
    self->update(self->m_fullscreen);
}

gboolean ScreenAwake::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<ScreenAwake*>(data)->update(
        (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    return FALSE;
}

void ScreenAwake::update(bool fullscreen) {
    expect_main_thread();
    m_fullscreen = fullscreen;
    bool shown = gtk_widget_get_mapped(GTK_WIDGET(m_window));
    bool wanted = shown && (m_rule == AwakeWhile::Shown || m_fullscreen);
    if (wanted && !m_holding)
        hold();
    else if (!wanted && m_holding)
        release();
}

void ScreenAwake::hold() {
    m_holding = true;
    // Zero where no desktop inhibitor runs (a bare X session): the X saver below still holds.
    // Under KDE it is the portal's, which only holds off suspend: the ScreenSaver service below
    // keeps the screen on there.
    m_inhibit_cookie = gtk_application_inhibit(m_application, m_window,
                                               GTK_APPLICATION_INHIBIT_IDLE, k_inhibit_reason);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    if (GDK_IS_X11_DISPLAY(display)) {
        Display* x_display = gdk_x11_display_get_xdisplay(display);
        int event_base = 0, error_base = 0;
        if (XScreenSaverQueryExtension(x_display, &event_base, &error_base)) {
            // Counted per client by the server, and undone by it should the shell die.
            XScreenSaverSuspend(x_display, True);
            XFlush(x_display);
            m_x_display = x_display;
        }
    }
    ask_screen_saver();
}

void ScreenAwake::ask_screen_saver() {
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(m_application));
    if (!bus) {
        screen_saver_answered(std::nullopt, "no session bus");
        return;
    }
    const char* id = g_application_get_application_id(G_APPLICATION(m_application));
    auto* call = new ScreenSaverCall{this, GObjectPtr<GDBusConnection>::retain(bus)};
    m_screen_saver_call = call;
    // The service ties the cookie to our bus connection: a shell that dies lets go with it.
    g_dbus_connection_call(bus, k_screen_saver_name, k_screen_saver_path, k_screen_saver_name,
                           "Inhibit", g_variant_new("(ss)", id ? id : "velm", k_inhibit_reason),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, k_screen_saver_timeout_ms,
                           nullptr, &ScreenSaverCall::on_reply, call);
}

void ScreenAwake::screen_saver_answered(std::optional<guint32> cookie, const char* error) {
    if (cookie) {
        m_screen_saver_cookie = *cookie;
        return;
    }
    m_screen_saver_bus.reset();
    m_screen_saver_error = error ? error : "no answer";
    report_if_unheld();
}

void ScreenAwake::report_if_unheld() {
    if (!m_holding || m_inhibit_cookie != 0)
        return;
    std::fprintf(stderr,
                 "velm: no idle inhibitor took the request to keep the screen awake (%s: %s; "
                 "the session manager and the desktop portal refused or are not there)%s\n",
                 k_screen_saver_name, m_screen_saver_error.c_str(),
                 m_x_display ? "; only the X server's own screen saver is held off"
                             : "; the screen may blank");
}

void ScreenAwake::release() {
    if (!m_holding)
        return;
    m_holding = false;
    if (m_inhibit_cookie != 0)
        gtk_application_uninhibit(m_application, m_inhibit_cookie);
    m_inhibit_cookie = 0;
    if (m_screen_saver_call) {
        m_screen_saver_call->owner = nullptr;
        m_screen_saver_call = nullptr;
    }
    if (m_screen_saver_bus)
        screen_saver_uninhibit(m_screen_saver_bus.get(), m_screen_saver_cookie);
    m_screen_saver_bus.reset();
    m_screen_saver_cookie = 0;
    if (m_x_display) {
        auto* x_display = static_cast<Display*>(m_x_display);
        XScreenSaverSuspend(x_display, False);
        XFlush(x_display);
        m_x_display = nullptr;
    }
}

} // namespace velm::gtk
