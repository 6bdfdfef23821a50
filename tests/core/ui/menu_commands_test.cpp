// What each menu entry does on each role, and that nothing else does anything.
#include "core/ui/menu_commands.h"

#include "tests/core/fake_host.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using namespace std::string_literals;

using test::FakeHost;
using test::IsolatedHome;

WindowOptions window(std::string label, std::string url) {
    WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    return options;
}

// A main window on a server page and a windowed TV window: every entry has something to act on.
struct Machine {
    explicit Machine(Role role) : role(role) {
        (void)host.create_window(window("main", "http://127.0.0.1:4200/admin/orders"));
        if (role == Role::Admin)
            (void)host.create_window(window("tv", "http://127.0.0.1:4200/tv"));
    }
    void choose(std::string_view id) { on_menu_event(role, host, id); }
    bool fullscreen(const char* label) { return host.find(label)->fullscreen; }

    IsolatedHome home;
    Role role;
    FakeHost host;
};

TEST(MenuCommands, ChangeServerSendsOnlyAClientToTheTechnicianPanel) {
    Machine client(Role::Client);
    client.choose("change_server");
    EXPECT_EQ(client.host.find("main")->url, "velm://localhost/#technician");

    for (Role role : {Role::Admin, Role::Tv}) {
        Machine other(role);
        other.choose("change_server");
        EXPECT_EQ(other.host.find("main")->url, "http://127.0.0.1:4200/admin/orders");
    }

    // No main window: nothing happens and nothing is opened.
    Machine gone(Role::Client);
    ASSERT_TRUE(gone.host.close_window("main").ok());
    gone.choose("change_server");
    EXPECT_TRUE(gone.host.windows.empty());
}

TEST(MenuCommands, FullScreenEntriesActOnTheirRolesWindows) {
    Machine admin(Role::Admin);
    admin.choose("toggle_tv_fullscreen");
    EXPECT_TRUE(admin.fullscreen("tv"));
    // The TV window's own entry drives the TV window, never the admin screens.
    admin.choose("toggle_fullscreen");
    EXPECT_FALSE(admin.fullscreen("tv"));
    EXPECT_FALSE(admin.fullscreen("main"));

    Machine tv(Role::Tv);
    tv.choose("toggle_fullscreen");
    EXPECT_TRUE(tv.fullscreen("main"));
    EXPECT_TRUE(tv.host.catches(ShellKey::Escape));
    tv.choose("toggle_tv_fullscreen");
    EXPECT_TRUE(tv.fullscreen("main"));

    Machine client(Role::Client);
    client.choose("toggle_fullscreen");
    client.choose("toggle_tv_fullscreen");
    EXPECT_FALSE(client.fullscreen("main"));
}

TEST(MenuCommands, OpenTvWindowOnlyOnAdmin) {
    Machine admin(Role::Admin);
    ASSERT_TRUE(admin.host.close_window("tv").ok());
    admin.choose("open_tv_window");
    EXPECT_TRUE(admin.host.has_window("tv"));

    for (Role role : {Role::Client, Role::Tv}) {
        Machine other(role);
        other.choose("open_tv_window");
        EXPECT_FALSE(other.host.has_window("tv"));
    }
}

TEST(MenuCommands, UnknownIdsOfAnyLengthDoNothing) {
    const std::string ids[] = {
        "",       "open_tv_window ",       "Open_tv_window", "toggle_fullscreen\0"s,
        "change", std::string(100000, 'x')};
    for (Role role : {Role::Admin, Role::Client, Role::Tv}) {
        Machine machine(role);
        for (const std::string& id : ids)
            machine.choose(id);
        EXPECT_EQ(machine.host.find("main")->url, "http://127.0.0.1:4200/admin/orders");
        EXPECT_FALSE(machine.fullscreen("main"));
        EXPECT_EQ(machine.host.windows.size(), role == Role::Admin ? 2u : 1u);
        if (role == Role::Admin) {
            EXPECT_FALSE(machine.fullscreen("tv"));
        }
    }
}

} // namespace
} // namespace velm
