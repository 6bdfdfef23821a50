// Carrying work from any thread onto the GTK main thread.
#include "host/gtk/main_thread.h"

#include <glib.h>

namespace velm::gtk {

void post_to_main(std::function<void()> work) {
    // Always a queued source, never run in place: emitters must not wait for the main thread.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace velm::gtk
