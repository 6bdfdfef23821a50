// The window icon from the installed application folder or the icon theme.
#include "host/gtk/window_icon.h"

#include "host/gtk/gobject_ptr.h"

#include <gtk/gtk.h>

#include <array>
#include <string_view>
#include <vector>

#ifndef VELM_ICON_NAME
#define VELM_ICON_NAME "com.velm.shell"
#endif

namespace velm::gtk {

namespace {

// The window manager picks the size that fits from these.
constexpr std::array<std::string_view, 3> k_icon_files = {"32x32.png", "128x128.png",
                                                          "128x128@2x.png"};

} // namespace

void use_installed_window_icon(const std::filesystem::path& app_dir) {
    std::vector<GObjectPtr<GdkPixbuf>> icons;
    for (std::string_view name : k_icon_files) {
        std::filesystem::path file = app_dir / "icons" / name;
        if (auto icon =
                GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_file(file.c_str(), nullptr)))
            icons.push_back(std::move(icon));
    }
    if (icons.empty()) {
        // A build-folder run has no icons/ beside it; a theme that knows the name still helps.
        gtk_window_set_default_icon_name(VELM_ICON_NAME);
        return;
    }
    GList* list = nullptr;
    for (auto it = icons.rbegin(); it != icons.rend(); ++it)
        list = g_list_prepend(list, it->get());
    // GTK takes its own references; the list is ours.
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
}

} // namespace velm::gtk
