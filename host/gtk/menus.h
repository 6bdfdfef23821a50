// The native menu bars: one per window, built from the core's menu description and changed in
// place afterwards, so an open bar never flickers and assistive tools keep their objects.
#pragma once

#include "core/shell/host.h"

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::gtk {

// Main thread only. The widgets belong to the window's box; this only points at them.
class MenuBar {
public:
    using Chosen = std::function<void(const std::string& id)>;

    MenuBar() = default;
    MenuBar(const MenuBar&) = delete;
    MenuBar& operator=(const MenuBar&) = delete;

    // Replaces whatever bar the box holds at its top with one for the menu; an empty menu or
    // none leaves no bar. A chosen entry is reported through `chosen`.
    void show_menu(GtkBox* box, const Menu* menu, Chosen chosen);
    // Hiding keeps the bar and its entries; showing puts the same bar back.
    void set_visible(bool visible);
    bool visible() const { return m_visible; }
    void set_enabled(std::string_view id, bool enabled);
    void set_checked(std::string_view id, bool checked);
    // The height the bar asks for, 0 when there is none.
    int natural_height() const;

private:
    struct Item {
        std::string id;
        GtkWidget* widget;
        bool check;
        bool checked;
    };
    static void on_activate(GtkMenuItem* item, gpointer data);
    static gboolean on_release(GtkWidget* bar, GdkEventButton* event, gpointer data);
    void set_active_quietly(Item& item);

    GtkWidget* m_bar = nullptr;
    std::vector<Item> m_items;
    Chosen m_chosen;
    bool m_visible = true;
};

} // namespace velm::gtk
