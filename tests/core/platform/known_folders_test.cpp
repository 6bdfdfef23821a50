// Known folders: XDG variables, HOME fallbacks, user-dirs.dirs, and the error texts.
#include "core/platform/known_folders.h"
#include "core/platform/os_error.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>

namespace velm {
namespace {

using test::IsolatedHome;
using test::ScopedEnv;

// IsolatedHome points the XDG variables at its own folders. A relative or empty XDG value is
// ignored, and the HOME-based default (.config or .local/share) is used instead.
TEST(KnownFolders, XdgVariablesWinWhenAbsolute) {
    IsolatedHome home;
    EXPECT_EQ(config_home().value(), home.config());
    EXPECT_EQ(data_home().value(), home.data());
    ScopedEnv relative_config("XDG_CONFIG_HOME", "relative/dir");
    ScopedEnv empty_data("XDG_DATA_HOME", "");
    EXPECT_EQ(config_home().value(), home.home() / ".config");
    EXPECT_EQ(data_home().value(), home.home() / ".local/share");
}

// With no XDG variables and no HOME, every lookup returns "unknown path". A relative HOME is
// refused the same way by home_dir.
TEST(KnownFolders, NoHomeMeansUnknownPath) {
    IsolatedHome home;
    ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(config_home().error(), "unknown path");
    EXPECT_EQ(data_home().error(), "unknown path");
    EXPECT_EQ(desktop_dir().error(), "unknown path");
    ScopedEnv relative_home("HOME", "home");
    EXPECT_EQ(home_dir().error(), "unknown path");
}

// The default is $HOME/Desktop. An XDG_DESKTOP_DIR line in user-dirs.dirs overrides it if the
// value, with $HOME substituted, is absolute; comments, other keys and leading spaces are
// tolerated. A relative value, or a key that only starts with XDG_DESKTOP, falls back to the
// default. The environment variable beats the file.
TEST(KnownFolders, DesktopComesFromUserDirsThenHome) {
    IsolatedHome home;
    EXPECT_EQ(desktop_dir().value(), home.home() / "Desktop");

    const std::pair<std::string, std::filesystem::path> cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home.home() / "Schreibtisch"},
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\n  XDG_DESKTOP_DIR=\"/srv/desk\"\n",
         "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", home.home()},
        {"XDG_DESKTOP_DIR=\"relative\"\n", home.home() / "Desktop"},
        {"XDG_DESKTOPX=\"/no\"\n", home.home() / "Desktop"},
    };
    for (const auto& [text, expected] : cases) {
        test::write_file(home.config() / "user-dirs.dirs", text);
        EXPECT_EQ(desktop_dir().value(), expected) << text;
    }
    ScopedEnv forced("XDG_DESKTOP_DIR", "/forced");
    EXPECT_EQ(desktop_dir().value(), "/forced");
}

// The test process's own binary must resolve to an existing regular file.
TEST(KnownFolders, ExecutablePathIsThisTestBinary) {
    auto path = executable_path();
    ASSERT_TRUE(path.ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(path.value()));
}

// The text is the system message for the error number followed by " (os error N)". For an unknown
// number only that suffix is fixed.
TEST(OsError, TextIsMessageThenCode) {
    EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(21), "Is a directory (os error 21)");
    EXPECT_TRUE(os_error_text(99999).ends_with(" (os error 99999)"));
}

} // namespace
} // namespace velm
