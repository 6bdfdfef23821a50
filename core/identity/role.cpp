// Per-role constants.
#include "core/identity/role.h"

namespace velm {

// The return after the switch catches a Role cast from a value outside 0..2, which reads as the
// client role; main_window_spec falls back the same way.
std::string_view role_wire_name(Role role) {
    switch (role) {
    case Role::Admin:
        return "admin";
    case Role::Client:
        return "client";
    case Role::Tv:
        return "tv";
    }
    return "client";
}

// Checked before the cast, so the switches above never see an unnamed value coming from here.
std::optional<Role> role_from_index(int index) {
    if (index < 0 || index > 2)
        return std::nullopt;
    return static_cast<Role>(index);
}

MainWindowSpec main_window_spec(Role role) {
    switch (role) {
    case Role::Admin:
        return {"Velm Admin", 1100, 800};
    case Role::Client:
        return {"Velm Client", 1024, 768};
    case Role::Tv:
        return {"Velm TV", 1280, 720};
    }
    return {"Velm Client", 1024, 768};
}

} // namespace velm
