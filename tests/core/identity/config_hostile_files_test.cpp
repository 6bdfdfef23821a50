// shell-config.json replaced by something hostile: a FIFO, a link to an endless device, huge or
// deeply nested text. Linux only: the memory figures come from /proc.
#include "core/identity/config.h"
#include "tests/core/test_support.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace velm {
namespace {

using test::IsolatedHome;
using test::write_file;

const AppIdentity& tv() {
    return app_identity(Role::Tv);
}

// Resets the process's peak resident size to its current size.
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
// "VmHWM" (the peak) or "VmRSS" (now), in KiB.
std::uint64_t memory_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field) && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1));
    }
    return 0;
}

// What stands in place of the file reads as the empty record at once, and costs no more than a
// few MiB on the way.
TEST(ConfigRead, HostileFilesReadEmptyAtOnceAndWithinAFewMiB) {
    IsolatedHome home;
    auto path = config_path(tv()).value();
    auto big_url = std::string(k_max_config_bytes, 'u');
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"FIFO nobody writes to", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", path); }},
        {"10 MiB of [", [&] { write_file(path, std::string(10 << 20, '[')); }},
        {"deep nesting in an ignored key",
         [&] {
             write_file(path, R"({"serverUrl":"u","x":)" + std::string(65, '[') +
                                  std::string(65, ']') + "}");
         }},
        {"valid record with an oversized serverUrl",
         [&] { write_file(path, R"({"serverUrl":")" + big_url + R"("})"); }},
    };
    for (const auto& [name, make] : cases) {
        std::filesystem::remove(path);
        std::filesystem::create_directories(path.parent_path());
        make();
        reset_peak();
        auto before = memory_kib("VmRSS");
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(load_config(tv()), ShellConfig{}) << name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << name;
        EXPECT_LT(memory_kib("VmHWM") - before, 8u * 1024) << name;
    }
    // Nesting up to the bound and a record just under the size bound still read.
    std::filesystem::remove(path);
    write_file(path,
               R"({"serverUrl":"u","x":)" + std::string(63, '[') + std::string(63, ']') + "}");
    EXPECT_EQ(load_config(tv()), (ShellConfig{"u", std::nullopt}));
    write_file(path, R"({"serverUrl":")" + big_url.substr(0, k_max_config_bytes - 20) + R"("})");
    EXPECT_EQ(load_config(tv()).server_url->size(), k_max_config_bytes - 20);
}

} // namespace
} // namespace velm
