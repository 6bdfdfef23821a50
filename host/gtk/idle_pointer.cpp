// The pointer hidden over a resting full-screen TV page.
#include "host/gtk/idle_pointer.h"

#include "host/gtk/access.h"
#include "host/gtk/main_thread.h"

namespace velm::gtk {

std::unique_ptr<IdlePointer> IdlePointer::for_window(GtkWindow* window, GtkWidget* page, Role role,
                                                     std::string_view label) {
    expect_main_thread();
    // Returns an instance for the TV role's main window, or for any window labelled "tv" whatever
    // the role; every other window gets nullptr, which callers must accept.
    if ((role == Role::Tv && label == k_main_window) || label == "tv")
        return std::make_unique<IdlePointer>(window, page);
    return nullptr;
}

IdlePointer::IdlePointer(GtkWindow* window, GtkWidget* page) : m_window(window), m_page(page) {
    // Without this event mask the page would never emit motion-notify-event, and on_motion would
    // not run.
    gtk_widget_add_events(page, GDK_POINTER_MOTION_MASK);
    // Each handler id is kept with its object so the destructor can disconnect it; a later signal
    // would otherwise reach a destroyed this.
    m_handlers = {
        {window, g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), this)},
        {page, g_signal_connect(page, "motion-notify-event", G_CALLBACK(on_motion), this)},
    };
}

IdlePointer::~IdlePointer() {
    for (auto& [object, id] : m_handlers)
        g_signal_handler_disconnect(object, id);
    // Timers also hold this, so they are removed as well.
    stop_timers();
}

gboolean IdlePointer::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<IdlePointer*>(data);
    bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // Window-state events report other changes too, such as maximising; only a change of full
    // screen acts here.
    if (fullscreen == self->m_fullscreen)
        return FALSE;
    self->m_fullscreen = fullscreen;
    if (fullscreen) {
        self->start_resting();
    } else {
        self->stop_timers();
        self->show();
    }
    return FALSE;
}

gboolean IdlePointer::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto* self = static_cast<IdlePointer*>(data);
    // An event at the same root position as the last one is not movement, so it neither shows the
    // pointer nor restarts the countdown.
    if (event->x_root == self->m_last_x && event->y_root == self->m_last_y)
        return FALSE;
    self->m_last_x = event->x_root;
    self->m_last_y = event->y_root;
    self->show();
    // Outside full screen the pointer is only shown, and no countdown is started.
    if (self->m_fullscreen)
        self->start_resting();
    // The page still gets the movement.
    return FALSE;
}

gboolean IdlePointer::on_rested(gpointer data) {
    auto* self = static_cast<IdlePointer*>(data);
    // The source ends by returning G_SOURCE_REMOVE, so its id is cleared first and stop_timers
    // will not remove it a second time.
    self->m_rest_timer = 0;
    if (self->m_fullscreen)
        self->hide();
    return G_SOURCE_REMOVE;
}

// The engine sets the page's cursor on that same window when the page changes it, with or
// without movement; while hidden, such a change is kept for later and the blank put back.
gboolean IdlePointer::on_watch(gpointer data) {
    auto* self = static_cast<IdlePointer*>(data);
    GdkWindow* target = gtk_widget_get_window(self->m_page);
    GdkCursor* now = target ? gdk_window_get_cursor(target) : nullptr;
    // Once a second, any cursor other than the blank is taken as the page's newest one and saved,
    // so show puts back what the page last set.
    if (target && now != self->m_blank.get()) {
        self->m_page_cursor = GObjectPtr<GdkCursor>::retain(now);
        gdk_window_set_cursor(target, self->m_blank.get());
    }
    return G_SOURCE_CONTINUE;
}

void IdlePointer::start_resting() {
    // A pending countdown is replaced, so each movement gives a fresh three seconds from that
    // moment.
    if (m_rest_timer)
        g_source_remove(m_rest_timer);
    m_rest_timer = g_timeout_add_seconds(k_pointer_idle_seconds, on_rested, this);
}

void IdlePointer::stop_timers() {
    if (m_rest_timer)
        g_source_remove(m_rest_timer);
    if (m_watch_timer)
        g_source_remove(m_watch_timer);
    m_rest_timer = 0;
    m_watch_timer = 0;
}

void IdlePointer::hide() {
    expect_main_thread();
    GdkWindow* target = gtk_widget_get_window(m_page);
    // A second hide would overwrite m_page_cursor with the blank; a page without a GdkWindow yet
    // has nothing to hide.
    if (m_hidden || !target)
        return;
    if (!m_blank)
        m_blank = GObjectPtr<GdkCursor>::adopt(
            gdk_cursor_new_for_display(gdk_window_get_display(target), GDK_BLANK_CURSOR));
    m_page_cursor = GObjectPtr<GdkCursor>::retain(gdk_window_get_cursor(target));
    gdk_window_set_cursor(target, m_blank.get());
    m_hidden = true;
    // The watch runs only while hidden; show removes it.
    m_watch_timer = g_timeout_add_seconds(1, on_watch, this);
}

void IdlePointer::show() {
    expect_main_thread();
    if (!m_hidden)
        return;
    m_hidden = false;
    if (m_watch_timer)
        g_source_remove(m_watch_timer);
    m_watch_timer = 0;
    GdkWindow* target = gtk_widget_get_window(m_page);
    if (target)
        gdk_window_set_cursor(target, m_page_cursor.get());
    // The restored cursor is released; the next hide records it afresh.
    m_page_cursor.reset();
}

} // namespace velm::gtk
