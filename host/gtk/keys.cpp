// The keys the shell takes from its main window before the page sees them.
#include "host/gtk/keys.h"

#include "host/gtk/gtk_host.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/shell_window.h"

#include <gtk/gtk.h>

namespace velm::gtk {

namespace {

// Runs before the window's own handler, which hands the key to the focused view.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto key = shell_key_of(*event);
    if (!key)
        return FALSE;
    return static_cast<ShellWindow*>(data)->host->key_pressed(*key);
}

} // namespace

std::optional<ShellKey> shell_key_of(const GdkEventKey& event) {
    if ((event.state & gtk_accelerator_get_default_mod_mask()) != 0)
        return std::nullopt;
    switch (event.keyval) {
    case GDK_KEY_F11:
        return ShellKey::F11;
    case GDK_KEY_Escape:
        return ShellKey::Escape;
    default:
        return std::nullopt;
    }
}

void catch_shell_keys(ShellWindow& window) {
    expect_main_thread();
    window.connect(window.window.get(), "key-press-event", on_key_press);
}

bool GtkHost::key_pressed(ShellKey key) {
    expect_main_thread();
    if (!m_key_handler || !m_caught_keys.contains(key))
        return false;
    m_key_handler(*this, key);
    return true;
}

Result<void> GtkHost::catch_key(ShellKey key, bool caught) {
    return call_on_main([&]() -> Result<void> {
        if (caught)
            m_caught_keys.insert(key);
        else
            m_caught_keys.erase(key);
        return {};
    });
}

} // namespace velm::gtk
