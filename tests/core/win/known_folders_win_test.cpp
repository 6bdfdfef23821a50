// The Windows side of the per-user folders and error texts: known folders as the system reports
// them, the system's messages in the shell's form, and a save into a read-only file.
#include "core/identity/config.h"
#include "core/platform/known_folders.h"
#include "core/platform/os_error.h"
#include "tests/core/test_support.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace velm {
namespace {

namespace fs = std::filesystem;

TEST(WindowsKnownFolders, FollowTheUsersShellFolders) {
    test::IsolatedHome home;
    EXPECT_EQ(config_home().value(), home.config());
    EXPECT_EQ(data_home().value(), home.data());
    EXPECT_EQ(desktop_dir().value(), home.home() / "Desktop");
    // Nothing is created by looking.
    EXPECT_FALSE(fs::exists(home.config()));
    EXPECT_TRUE(home_dir().value().is_absolute());
    auto exe = executable_path();
    ASSERT_TRUE(exe.ok());
    EXPECT_EQ(exe.value().filename(), "core_tests.exe");
}

TEST(WindowsErrorTexts, AreTheSystemsMessageAndTheCode) {
    for (int code : {2, 3, 5, 32, 183}) {
        std::string text = os_error_text(code);
        std::string suffix = " (os error " + std::to_string(code) + ")";
        ASSERT_TRUE(text.ends_with(suffix)) << text;
        std::string message = text.substr(0, text.size() - suffix.size());
        EXPECT_FALSE(message.empty()) << code;
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(message.back(), ' ') << text;
    }
    EXPECT_EQ(os_error_text(0x20001234), "Unknown error 536875572 (os error 536875572)");
}

TEST(WindowsConfigSave, AReadOnlyFileGivesTheSystemsTextAndKeepsItsContent) {
    test::IsolatedHome home;
    const AppIdentity& tv = app_identity(Role::Tv);
    ASSERT_TRUE(save_config_file(tv, {"http://old", std::nullopt}).ok());
    fs::path path = config_path(tv).value();
    std::string before = test::read_file(path);
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    if (test::under_wine()) {
        // Wine keeps the attribute as a missing write permission, which root does not heed.
        HANDLE writable = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
        if (writable != INVALID_HANDLE_VALUE) {
            CloseHandle(writable);
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            GTEST_SKIP() << "Wine lets root write to a read-only file: the attribute is only a "
                            "missing write permission there";
        }
    }

    auto result = save_config_file(tv, {"http://new", std::nullopt});
    ASSERT_FALSE(result.ok());
    // Windows refuses a read-only file with the same ERROR_ACCESS_DENIED as a folder in the way.
    EXPECT_EQ(result.error(), test::folder_in_the_way_text());
    EXPECT_EQ(test::read_file(path), before);
    EXPECT_EQ(load_config(tv).server_url, "http://old");
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
}

} // namespace
} // namespace velm
