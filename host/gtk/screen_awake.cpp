// The screen held awake while a TV display is up.
#include "host/gtk/screen_awake.h"

#include "host/gtk/access.h"
#include "host/gtk/main_thread.h"

#include <X11/extensions/scrnsaver.h>
#include <gdk/gdkx.h>

namespace velm::gtk {

namespace {

constexpr const char* k_inhibit_reason = "Showing the shop's TV display";

} // namespace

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
    m_inhibit_cookie = gtk_application_inhibit(m_application, m_window,
                                               GTK_APPLICATION_INHIBIT_IDLE, k_inhibit_reason);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
    if (!GDK_IS_X11_DISPLAY(display))
        return;
    Display* x_display = gdk_x11_display_get_xdisplay(display);
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(x_display, &event_base, &error_base))
        return;
    // Counted per client by the server, and undone by it should the shell die.
    XScreenSaverSuspend(x_display, True);
    XFlush(x_display);
    m_x_display = x_display;
}

void ScreenAwake::release() {
    if (!m_holding)
        return;
    m_holding = false;
    if (m_inhibit_cookie != 0)
        gtk_application_uninhibit(m_application, m_inhibit_cookie);
    m_inhibit_cookie = 0;
    if (m_x_display) {
        auto* x_display = static_cast<Display*>(m_x_display);
        XScreenSaverSuspend(x_display, False);
        XFlush(x_display);
        m_x_display = nullptr;
    }
}

} // namespace velm::gtk
