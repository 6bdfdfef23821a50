// Keeping the screen awake while a TV display is up: the desktop's idle inhibitors where they
// run (GTK's, which asks GNOME's session manager or else the desktop portal, and the
// org.freedesktop.ScreenSaver service that KDE and others offer), and on X the X server's own
// screen saver suspended (which holds off display power management too). Under Wayland only the
// desktop's inhibitors are there to ask: a compositor without one (a bare kiosk compositor)
// keeps its own blanking. When no inhibitor takes the request, a line on standard error says so.
#pragma once

#include "core/identity/role.h"
#include "host/gtk/gobject_ptr.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::gtk {

enum class AwakeWhile {
    Shown,      // the TV role's main window
    FullScreen, // the admin's TV window
};

// Main thread only. Follows one window and holds the screen awake while the window is mapped
// (and, for FullScreen, in full screen); lets go when that ends and when the window goes.
class ScreenAwake {
public:
    // Nothing for windows that keep the machine's own settings (client and admin main windows).
    static std::unique_ptr<ScreenAwake> for_window(GtkApplication* application, GtkWindow* window,
                                                   Role role, std::string_view label);

    ScreenAwake(GtkApplication* application, GtkWindow* window, AwakeWhile rule);
    ~ScreenAwake();
    ScreenAwake(const ScreenAwake&) = delete;
    ScreenAwake& operator=(const ScreenAwake&) = delete;

    // Whether the screen is held awake now.
    bool holding() const { return m_holding; }

    // One org.freedesktop.ScreenSaver.Inhibit call in flight; outlives its owner when it must.
    struct ScreenSaverCall;

private:
    static void on_change(GtkWidget* widget, gpointer data);
    static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
    void update(bool fullscreen);
    void hold();
    void release();
    void ask_screen_saver();
    void screen_saver_answered(std::optional<guint32> cookie, const char* error);
    void report_if_unheld();

    GtkApplication* m_application;
    GtkWindow* m_window;
    AwakeWhile m_rule;
    bool m_fullscreen = false;
    bool m_holding = false;
    guint m_inhibit_cookie = 0;
    // The session bus while the ScreenSaver service holds a cookie of ours, and that cookie.
    GObjectPtr<GDBusConnection> m_screen_saver_bus;
    guint32 m_screen_saver_cookie = 0;
    ScreenSaverCall* m_screen_saver_call = nullptr;
    std::string m_screen_saver_error;
    // The X display whose saver this suspended; null when none was.
    void* m_x_display = nullptr;
    std::vector<gulong> m_handlers;
};

} // namespace velm::gtk
