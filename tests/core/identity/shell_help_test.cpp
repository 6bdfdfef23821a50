// `velm-<role> --help`: the technician finds the unit and, on client and TV, the kiosk session.
#include "core/identity/shell_help.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// Help starts with the usage line and contains a "systemctl --user enable <unit>" line. Only
// client and TV name a kiosk session with its desktop file; the admin text must not contain
// "kiosk" at all.
TEST(ShellHelp, NamesEachRolesUnitAndKioskSession) {
    struct Case {
        Role role;
        const char* usage;
        const char* unit;
        // A null pointer marks a role with no kiosk session, which flips the check below to an
        // absence test.
        const char* session; // nullptr: none
    };
    const Case cases[] = {
        {Role::Admin, "Usage: velm-admin [--help]\n", "velm-admin.service", nullptr},
        {Role::Client, "Usage: velm-client [--help]\n", "velm-client.service",
         "Kiosk session \"Velm Client (kiosk)\" (velm-client-kiosk.desktop)"},
        {Role::Tv, "Usage: velm-tv [--help]\n", "velm-tv.service",
         "Kiosk session \"Velm TV (kiosk)\" (velm-tv-kiosk.desktop)"},
    };
    for (const Case& c : cases) {
        std::string text = shell_help_text(c.role);
        EXPECT_TRUE(text.starts_with(c.usage)) << text;
        EXPECT_EQ(service_unit_name(c.role), c.unit);
        EXPECT_NE(text.find(std::string("systemctl --user enable ") + c.unit), std::string::npos)
            << text;
        if (c.session)
            EXPECT_NE(text.find(c.session), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("kiosk"), std::string::npos) << text;
    }
}

// Only an exact "--help" or "-h" counts, wherever it sits in the list. "--helpful", a bare "help"
// and an empty list do not count.
TEST(ShellHelp, OnlyHelpArgumentsAskForIt) {
    EXPECT_TRUE(asks_for_help({"--help"}));
    EXPECT_TRUE(asks_for_help({"--automation", "-h"}));
    EXPECT_FALSE(asks_for_help({}));
    EXPECT_FALSE(asks_for_help({"--automation", "--helpful", "help"}));
}

} // namespace
} // namespace velm
