// What stands at the admin's identifier file may be anything: a pipe or a link there holds
// nothing up and is never followed. Pipes are Linux's: left out of the Windows build.
#include "core/server/server_announcement.h"

#include "tests/core/test_support.h"

#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace velm {
namespace {

using test::read_file;
using test::write_file;

const std::regex k_id_file(R"([0-9a-f]{32}\n)");

TEST(ServerId, APipeOrALinkInItsPlaceIsMovedAsideUnopenedAndAFreshIdMade) {
    const struct {
        const char* kind;
        std::function<void(const std::filesystem::path&, const std::filesystem::path&)> make;
    } cases[] = {
        {"a pipe",
         [](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link",
         [](const auto& path, const auto& target) {
             write_file(target, "0123456789abcdef0123456789abcdef\n");
             std::filesystem::create_symlink(target, path);
         }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        auto path = dir / "server-id";
        c.make(path, dir / "elsewhere");
        std::vector<std::string> said;
        // A pipe opened for reading or writing would wait here for ever.
        auto id =
            load_or_create_server_id(path, [&](std::string_view line) { said.emplace_back(line); });
        ASSERT_TRUE(id) << c.kind << ": " << id.error();
        EXPECT_TRUE(std::regex_match(read_file(path), k_id_file)) << c.kind;
        EXPECT_NE(id.value(), "0123456789abcdef0123456789abcdef") << "a link is never followed";
        ASSERT_EQ(said.size(), 1u) << c.kind;
        EXPECT_NE(said[0].find(std::string(c.kind) + ", not a file"), std::string::npos) << said[0];
        EXPECT_TRUE(
            std::filesystem::exists(std::filesystem::symlink_status(dir / "server-id.odd-1")))
            << c.kind;
    }
}

} // namespace
} // namespace velm
