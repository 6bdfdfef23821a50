// Roles, identities and the identity script.
#include "core/identity/app_identity.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

// Each row ties one role index to its wire name, main window title and size, and executable name.
// The product name must equal the window title, and all three rows share version "2.0.0", which
// shell_version also returns.
TEST(Role, IndexesWireNamesAndWindowsFollowTheRoleTable) {
    struct Case {
        int index;
        const char* wire;
        const char* title;
        int width, height;
        const char* executable;
    };
    const Case cases[] = {
        {0, "admin", "Velm Admin", 1100, 800, "velm-admin"},
        {1, "client", "Velm Client", 1024, 768, "velm-client"},
        {2, "tv", "Velm TV", 1280, 720, "velm-tv"},
    };
    for (const auto& c : cases) {
        // Calling value() makes the test fail outright if a table index has no role. Only 0, 1 and
        // 2 map to roles; -1 and 3 give an empty result.
        Role role = role_from_index(c.index).value();
        EXPECT_EQ(role_wire_name(role), c.wire);
        EXPECT_EQ(main_window_spec(role).title, c.title);
        EXPECT_EQ(main_window_spec(role).width, c.width);
        EXPECT_EQ(main_window_spec(role).height, c.height);
        EXPECT_EQ(app_identity(role).executable_name, c.executable);
        EXPECT_EQ(app_identity(role).product_name, c.title);
        EXPECT_EQ(app_identity(role).version, "2.0.0");
    }
    EXPECT_FALSE(role_from_index(-1));
    EXPECT_FALSE(role_from_index(3));
    EXPECT_EQ(shell_version(), "2.0.0");
}

// The three identifiers must differ pairwise, and each must hold at least one dot and no slash.
// config_path joins the identifier as one path component, so a slash would split it into nested
// folders.
TEST(AppIdentity, IdentifiersAreDistinctReverseDomainNames) {
    std::string_view admin = app_identity(Role::Admin).identifier;
    std::string_view client = app_identity(Role::Client).identifier;
    std::string_view tv = app_identity(Role::Tv).identifier;
    EXPECT_NE(admin, client);
    EXPECT_NE(client, tv);
    EXPECT_NE(admin, tv);
    for (auto id : {admin, client, tv}) {
        EXPECT_NE(id.find('.'), std::string_view::npos) << id;
        EXPECT_EQ(id.find('/'), std::string_view::npos) << id;
    }
}

// The script is a fixed template with the version and the role's wire name placed between double
// quotes. Accepted versions include prerelease and build parts, non-ASCII UTF-8 and the empty
// string.
TEST(IdentityScript, AcceptedVersionsFillTheTemplate) {
    const std::pair<const char*, Role> cases[] = {
        {"2.0.0", Role::Tv},
        {"2.1.0-beta.1+build.7", Role::Admin},
        {"3.0.0-\xC3\xA9t\xC3\xA9", Role::Client},
        {"", Role::Client},
    };
    for (const auto& [version, role] : cases) {
        EXPECT_EQ(shell_identity_script(version, role).value(),
                  std::string("window.__VELM_SHELL__ = Object.freeze({ version: \"") + version +
                      "\", role: \"" + std::string(role_wire_name(role)) + "\" });");
    }
    // This overload takes an AppIdentity and uses that identity's version, here "2.0.0".
    EXPECT_EQ(shell_identity_script(app_identity(Role::Tv), Role::Tv).value(),
              "window.__VELM_SHELL__ = Object.freeze({ version: \"2.0.0\", role: \"tv\" });");
}

// Rejected inputs are a quote, a backslash, a newline, an embedded NUL, C0 controls, DEL, the C1
// range and bytes that are not UTF-8. The NUL case is built with an explicit length of 4 so the
// NUL survives. The accepted case after the loop sits just above C1, which pins the boundary.
TEST(IdentityScript, VersionsThatWouldBreakTheQuotesYieldNothing) {
    const std::string cases[] = {
        "2.0.0\"",          "2.0\\0", "2.0.0\n", std::string("2.0\0", 4), "2.0.0\x1f", "2.0.0\x7f",
        "2.0.0\xC2\x80", // U+0080
        "2.0.0\xC2\x9F", // U+009F
        "2.0.0\xFF",     // not UTF-8
        "\"; alert(1); \"",
    };
    for (const auto& version : cases)
        EXPECT_FALSE(shell_identity_script(version, Role::Tv).has_value()) << version;
    EXPECT_TRUE(shell_identity_script("2.0.0\xC2\xA0", Role::Tv).has_value()) << "U+00A0 is fine";
}

} // namespace
} // namespace velm
