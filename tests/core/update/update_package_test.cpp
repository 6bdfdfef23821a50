// Update packages: the manifest inside, and unpacking that stays inside its folder.
#include "core/update/package.h"
#include "tests/core/update_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace velm {
namespace {

using test::shell_quote;

class UpdatePackage : public ::testing::Test {
protected:
    // The tree holds a manifest, a script with mode 0755 and a file one folder down, so unpacking
    // can be checked for content, mode and nesting.
    void SetUp() override {
        test::write_file(m_tree / "velm-manifest.json", R"({"version":"2.1.0","name":"velm"})");
        test::write_file(m_tree / "velm-tv", "#!/bin/sh\necho tv\n");
        std::filesystem::permissions(m_tree / "velm-tv", std::filesystem::perms(0755));
        test::write_file(m_tree / "icons/velm.png", "png");
    }
    // Archives "." from m_tree, so every name starts with "./", which the transforms below match.
    // tar's own messages are discarded, and a failing tar throws.
    std::filesystem::path pack(const std::string& name, const std::string& tar_args) {
        std::filesystem::path out = m_dir / name;
        test::run_or_throw("tar " + tar_args + " -f " + shell_quote(out) + " -C " +
                           shell_quote(m_tree) + " . 2>/dev/null");
        return out;
    }

    test::TempDir m_dir;
    std::filesystem::path m_tree = m_dir / "tree";
};

TEST_F(UpdatePackage, ReadsTheVersionAndUnpacksEveryCompression) {
    // These are plain, gzip, xz and zstd archives; each must be read and unpacked the same way.
    for (const char* args : {"-c", "-cz", "-cJ", "--zstd -c"}) {
        auto package =
            pack(std::string("p") + std::to_string(std::hash<std::string>{}(args)), args);
        auto version = read_package_version(package);
        ASSERT_TRUE(version.ok()) << args << ": " << version.error();
        EXPECT_EQ(version.value(), "2.1.0");

        test::TempDir out;
        ASSERT_TRUE(unpack_package(package, out.path()).ok()) << args;
        EXPECT_EQ(test::read_file(out / "velm-tv"), "#!/bin/sh\necho tv\n");
        EXPECT_EQ(test::read_file(out / "icons/velm.png"), "png");
        struct stat info {};
        ASSERT_EQ(stat((out / "velm-tv").c_str(), &info), 0);
        // Masking with 0777 drops the file-type bits, leaving the permissions that unpacking must
        // keep.
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        auto installed = read_manifest_file_version(out / "velm-manifest.json");
        ASSERT_TRUE(installed.ok());
        EXPECT_EQ(installed.value(), "2.1.0");
    }
}

TEST_F(UpdatePackage, ManifestsWithoutAReadableVersionAreRefused) {
    // Refused in turn: empty text, no version key, an array, a numeric version, a two-part version
    // and broken JSON.
    const char* bad[] = {"", "{}", "[]", R"({"version":2})", R"({"version":"2.1"})", "{"};
    for (const char* text : bad)
        EXPECT_FALSE(manifest_version(text).ok()) << text;
    std::filesystem::remove(m_tree / "velm-manifest.json");
    // A package without a manifest, a file that is no archive, and a path that does not exist all
    // fail.
    EXPECT_FALSE(read_package_version(pack("none.tar", "-c")).ok());
    test::write_file(m_dir / "garbage.tar", std::string(5000, 'x'));
    EXPECT_FALSE(read_package_version(m_dir / "garbage.tar").ok());
    EXPECT_FALSE(read_package_version(m_dir / "missing.tar").ok());
}

TEST_F(UpdatePackage, RefusesNamesOutsideTheFolderAndLinks) {
    test::TempDir out;
    // -P keeps the names as transformed.
    auto escaping = pack("escape.tar", "-P --transform=s,^\\./velm-tv,../escaped, -c");
    EXPECT_FALSE(unpack_package(escaping, out.path()).ok());
    // The refusal must leave nothing in the folder above out.
    EXPECT_FALSE(std::filesystem::exists(out.path().parent_path() / "escaped"));

    // Here the entry is renamed to an absolute path.
    auto absolute = pack("absolute.tar", "-P --transform=s,^\\./velm-tv,/tmp/velm-escaped-abs, -c");
    EXPECT_FALSE(unpack_package(absolute, out.path()).ok());

    // tar stores the link as a link; unpacking must refuse it and leave no link behind.
    std::filesystem::create_symlink("/etc", m_tree / "etc-link");
    test::TempDir out2;
    EXPECT_FALSE(unpack_package(pack("link.tar", "-c"), out2.path()).ok());
    EXPECT_FALSE(std::filesystem::exists(out2 / "etc-link"));
}

// What the shell compares with the installed folder before it hands over: the root's files that
// their owner may run, and nothing below the root or without the bit.
TEST_F(UpdatePackage, ListsTheExecutablesAtItsRoot) {
    test::write_file(m_tree / "velm-update-installer", "x");
    // Mode 0700 still counts, because only the owner's execute bit is needed.
    std::filesystem::permissions(m_tree / "velm-update-installer", std::filesystem::perms(0700));
    test::write_file(m_tree / "readable-only", "x");
    std::filesystem::permissions(m_tree / "readable-only", std::filesystem::perms(0644));
    test::write_file(m_tree / "server" / "run", "x");
    std::filesystem::permissions(m_tree / "server" / "run", std::filesystem::perms(0755));
    auto names = read_package_executables(pack("listed.tar.gz", "-cz"));
    ASSERT_TRUE(names.ok()) << names.error();
    // Sorted first, so the order of entries in the archive does not matter.
    std::sort(names.value().begin(), names.value().end());
    EXPECT_EQ(names.value(), (std::vector<std::string>{"velm-tv", "velm-update-installer"}));
    test::write_file(m_dir / "junk", std::string(1024, 'j'));
    // 1024 bytes of junk are no archive and must fail.
    EXPECT_FALSE(read_package_executables(m_dir / "junk").ok());
}

} // namespace
} // namespace velm
