// The three machine roles and what each fixes about the main window.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velm {

// The index is what each executable passes to the shared start-up.
enum class Role : std::uint8_t {
    Admin = 0,
    Client = 1,
    Tv = 2,
};

// "admin", "client" or "tv": the role's only text form.
std::string_view role_wire_name(Role role);
// The role for an index 0..2, nothing for any other index.
std::optional<Role> role_from_index(int index);

struct MainWindowSpec {
    std::string_view title;
    int width; // inner size, logical pixels
    int height;
};

MainWindowSpec main_window_spec(Role role);

// The shop server the admin shell starts on its own machine.
inline constexpr std::string_view k_admin_server_url = "http://127.0.0.1:4200";

} // namespace velm
