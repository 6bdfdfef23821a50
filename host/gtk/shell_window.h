// One window of the shell as the host keeps it: its widgets, its view, its menu bar and what it
// shows. Main thread only.
#pragma once

#include "core/shell/host.h"
#include "host/gtk/gobject_ptr.h"
#include "host/gtk/idle_pointer.h"
#include "host/gtk/menus.h"
#include "host/gtk/screen_awake.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velm::gtk {

class GtkHost;

// The widgets belong to GTK; the extra references held here keep the objects alive until the
// signal handlers are disconnected.
struct ShellWindow {
    GtkHost* host = nullptr;
    std::string label;
    GObjectPtr<GtkWidget> window;
    GtkWidget* box = nullptr;
    MenuBar menu_bar;
    GObjectPtr<WebKitWebView> view;
    GObjectPtr<WebKitUserContentManager> content;
    // Nothing: the window shows the application menu.
    std::optional<Menu> own_menu;
    bool fullscreen = false;
    // The document actually showing: set on commit, so a pending navigation never counts.
    std::string committed_uri;
    // Its address as the user sees it: the committed one, then the document's own history
    // changes.
    std::string shown_uri;
    NewWindowHandler on_new_window;
    // Scripts asked for before the first page has finished loading run once it has: run
    // earlier, they would land in the empty document that the page then replaces.
    bool first_load_done = false;
    std::vector<std::string> scripts_after_load;
    std::vector<std::pair<GObject*, gulong>> handlers;
    // The TV windows hold the screen awake while they are up.
    std::unique_ptr<ScreenAwake> awake;
    // The TV windows hide a resting pointer in full screen.
    std::unique_ptr<IdlePointer> idle_pointer;

    ~ShellWindow() {
        for (auto& [object, id] : handlers)
            g_signal_handler_disconnect(object, id);
    }

    template <typename Callback>
    void connect(gpointer object, const char* signal, Callback callback) {
        gulong id = g_signal_connect(object, signal, G_CALLBACK(callback), this);
        handlers.emplace_back(G_OBJECT(object), id);
    }
};

inline Error no_window(std::string_view label) {
    return Error{"no window labelled \"" + std::string(label) + "\""};
}

} // namespace velm::gtk
