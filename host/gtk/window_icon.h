// The icon every window of the shell carries.
#pragma once

#include <filesystem>

namespace velm::gtk {

// Sets the default icon of every window created afterwards: the PNGs in the application
// folder's icons/ (an installed layout), else the icon theme's entry of the installed icon.
// Main thread only, after GTK is initialised.
void use_installed_window_icon(const std::filesystem::path& app_dir);

} // namespace velm::gtk
