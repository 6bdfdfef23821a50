// The pointer hidden over a full-screen TV page once it has rested a few seconds, as players and
// signage do; any movement shows it again.
#pragma once

#include "core/identity/role.h"
#include "host/gtk/gobject_ptr.h"

#include <gtk/gtk.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::gtk {

// How long the pointer may rest over a full-screen TV page before it is hidden.
inline constexpr guint k_pointer_idle_seconds = 3;

// Main thread only. Follows one window's full screen and the pointer's movement over its page.
class IdlePointer {
public:
    // The TV role's main window and the admin's TV window; nothing for the others.
    static std::unique_ptr<IdlePointer> for_window(GtkWindow* window, GtkWidget* page, Role role,
                                                   std::string_view label);

    IdlePointer(GtkWindow* window, GtkWidget* page);
    ~IdlePointer();
    IdlePointer(const IdlePointer&) = delete;
    IdlePointer& operator=(const IdlePointer&) = delete;

private:
    static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data);
    static gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data);
    static gboolean on_rested(gpointer data);
    static gboolean on_watch(gpointer data);
    void start_resting();
    void stop_timers();
    void hide();
    void show();

    GtkWindow* m_window;
    GtkWidget* m_page;
    bool m_fullscreen = false;
    bool m_hidden = false;
    // Where the pointer last was, so that events without movement (a window growing under a
    // resting pointer) do not count as movement.
    double m_last_x = -1;
    double m_last_y = -1;
    guint m_rest_timer = 0;
    guint m_watch_timer = 0;
    // The page's own cursor, put back on movement.
    GObjectPtr<GdkCursor> m_page_cursor;
    GObjectPtr<GdkCursor> m_blank;
    std::vector<std::pair<gpointer, gulong>> m_handlers;
};

} // namespace velm::gtk
