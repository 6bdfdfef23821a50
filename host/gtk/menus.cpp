// The native menu bars and the host's menu operations: the application menu, a window's own
// menu, entry state kept in step in every bar that shows the entry.
#include "host/gtk/menus.h"

#include "host/gtk/gtk_host.h"
#include "host/gtk/main_thread.h"
#include "host/gtk/shell_window.h"

namespace velm::gtk {

void MenuBar::show_menu(GtkBox* box, const Menu* menu, Chosen chosen) {
    expect_main_thread();
    if (m_bar) {
        gtk_widget_destroy(m_bar);
        m_bar = nullptr;
    }
    m_items.clear();
    m_chosen = std::move(chosen);
    if (!menu || menu->empty())
        return;
    GtkWidget* bar = gtk_menu_bar_new();
    for (const MenuEntry& entry : *menu) {
        bool check = entry.kind == MenuEntryKind::Check;
        GtkWidget* widget = check ? gtk_check_menu_item_new_with_label(entry.text.c_str())
                                  : gtk_menu_item_new_with_label(entry.text.c_str());
        if (check)
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
        gtk_widget_set_sensitive(widget, entry.enabled);
        // Connected after the state is set, so setting it is not taken for a click.
        g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), widget);
        m_items.push_back(Item{entry.id, widget, check, entry.checked});
    }
    g_signal_connect(bar, "button-release-event", G_CALLBACK(on_release), this);
    gtk_box_pack_start(box, bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(box, bar, 0);
    m_bar = bar;
    gtk_widget_show_all(bar);
    gtk_widget_set_visible(bar, m_visible);
}

void MenuBar::set_visible(bool visible) {
    expect_main_thread();
    m_visible = visible;
    if (m_bar)
        gtk_widget_set_visible(m_bar, visible);
}

void MenuBar::set_enabled(std::string_view id, bool enabled) {
    expect_main_thread();
    for (Item& item : m_items)
        if (item.id == id)
            gtk_widget_set_sensitive(item.widget, enabled);
}

void MenuBar::set_checked(std::string_view id, bool checked) {
    expect_main_thread();
    for (Item& item : m_items) {
        if (item.id == id && item.check) {
            item.checked = checked;
            set_active_quietly(item);
        }
    }
}

int MenuBar::natural_height() const {
    if (!m_bar)
        return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(m_bar, &minimum, &natural);
    return natural;
}

// GTK's check item emits "activate" when its state is set; that is not a click.
void MenuBar::set_active_quietly(Item& item) {
    g_signal_handlers_block_by_func(item.widget, reinterpret_cast<gpointer>(on_activate), this);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item.widget), item.checked);
    g_signal_handlers_unblock_by_func(item.widget, reinterpret_cast<gpointer>(on_activate), this);
}

void MenuBar::on_activate(GtkMenuItem* widget, gpointer data) {
    auto* bar = static_cast<MenuBar*>(data);
    for (Item& item : bar->m_items) {
        if (item.widget != GTK_WIDGET(widget))
            continue;
        // A click flips the check mark on its own; the mark shows what the shell set, and
        // changes only when the shell says so.
        if (item.check)
            bar->set_active_quietly(item);
        // Copied: the handler may replace this bar, or close its window.
        std::string id = item.id;
        Chosen chosen = bar->m_chosen;
        if (chosen)
            chosen(id);
        return;
    }
}

// GTK takes a press and release on a bar entry within half a second for opening its submenu
// and keeps the bar waiting for a second click; these entries have no submenu, so a person's
// ordinary click is the choice.
gboolean MenuBar::on_release(GtkWidget* bar, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<MenuBar*>(data);
    GtkWidget* target = gtk_get_event_widget(reinterpret_cast<GdkEvent*>(event));
    if (event->button != GDK_BUTTON_PRIMARY || !target || !gtk_widget_is_sensitive(target))
        return FALSE;
    for (const Item& item : self->m_items) {
        if (item.widget != target)
            continue;
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
        gtk_menu_item_activate(GTK_MENU_ITEM(target));
        return TRUE;
    }
    return FALSE;
}

void GtkHost::show_menu_of(ShellWindow& w) {
    expect_main_thread();
    const Menu* menu =
        w.own_menu ? &*w.own_menu : (m_application_menu ? &*m_application_menu : nullptr);
    w.menu_bar.show_menu(GTK_BOX(w.box), menu, [this, label = w.label](const std::string& id) {
        menu_chosen(label, id);
    });
}

void GtkHost::menu_chosen(const std::string& window, const std::string& id) {
    expect_main_thread();
    if (m_menu_handler)
        m_menu_handler(*this, window, id);
}

Result<void> GtkHost::set_application_menu(const Menu& menu) {
    return call_on_main([&]() -> Result<void> {
        m_application_menu = menu;
        for (auto& [label, window] : m_windows)
            if (!window->own_menu)
                show_menu_of(*window);
        return {};
    });
}

Result<void> GtkHost::set_window_menu(std::string_view label, const Menu& menu) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        w->own_menu = menu;
        show_menu_of(*w);
        return {};
    });
}

Result<void> GtkHost::remove_window_menu(std::string_view label) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        // An empty menu of its own: the window no longer inherits the application menu.
        w->own_menu = Menu{};
        show_menu_of(*w);
        return {};
    });
}

Result<void> GtkHost::set_menu_bar_visible(std::string_view label, bool visible) {
    return call_on_main([&]() -> Result<void> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        bool changed = w->menu_bar.visible() != visible;
        w->menu_bar.set_visible(visible);
        // Where the TV window stays in full screen on its monitor, the bar is its state.
        if (changed)
            windows_changed();
        return {};
    });
}

Result<bool> GtkHost::is_menu_bar_visible(std::string_view label) {
    return call_on_main([&]() -> Result<bool> {
        ShellWindow* w = find(label);
        if (!w)
            return no_window(label);
        return w->menu_bar.visible();
    });
}

void GtkHost::update_entry(std::string_view id, const std::function<void(MenuEntry&)>& change) {
    expect_main_thread();
    auto apply = [&](Menu& menu) {
        for (MenuEntry& entry : menu)
            if (entry.id == id)
                change(entry);
    };
    if (m_application_menu)
        apply(*m_application_menu);
    for (auto& [label, window] : m_windows)
        if (window->own_menu)
            apply(*window->own_menu);
}

Result<void> GtkHost::set_menu_entry_enabled(std::string_view id, bool enabled) {
    return call_on_main([&]() -> Result<void> {
        update_entry(id, [enabled](MenuEntry& entry) { entry.enabled = enabled; });
        for (auto& [label, window] : m_windows)
            window->menu_bar.set_enabled(id, enabled);
        return {};
    });
}

Result<void> GtkHost::set_menu_entry_checked(std::string_view id, bool checked) {
    return call_on_main([&]() -> Result<void> {
        update_entry(id, [checked](MenuEntry& entry) { entry.checked = checked; });
        for (auto& [label, window] : m_windows)
            window->menu_bar.set_checked(id, checked);
        return {};
    });
}

} // namespace velm::gtk
