// The update's libraries (libcurl, libsodium, libarchive) are opened at their first use, so a
// machine without them still runs the shell. There every update step must fail with a clear
// error, and no signature may ever verify.
#include "core/platform/archive_on_demand.h"
#include "core/platform/curl_on_demand.h"
#include "core/platform/sodium_on_demand.h"
#include "core/update/http.h"
#include "core/update/minisign.h"
#include "core/update/package.h"
#include "core/update/settings.h"
#include "tests/core/test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Declared here so the spawn below can copy the parent's environment into the child.
extern char** environ;

namespace velm {
namespace {

namespace fs = std::filesystem;

// Its presence marks the child run, and its value is the path of the file the child writes once
// all its checks have passed.
constexpr const char* k_child_variable = "VELM_TEST_BROKEN_LIBRARIES_DONE";
// This must match the test below exactly: the child runs only what this gtest filter selects.
constexpr const char* k_test_name = "UpdateLibraries.WithoutThemEveryStepFailsClearly";

// Runs this same test in a child whose loader finds only broken copies of the three libraries.
void run_in_child_without_libraries() {
    test::TempDir dir;
    // Each file carries the name the loader looks for but holds no library, so loading it fails.
    for (const char* name : {"libcurl.so.4", "libsodium.so.23", "libarchive.so.13"})
        std::ofstream(dir / name) << "not a library";
    const fs::path done = dir / "done";

    std::vector<std::string> env_strings;
    // Any inherited LD_LIBRARY_PATH is dropped, so the only one the child sees points at the
    // broken copies.
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        if (!entry.starts_with("LD_LIBRARY_PATH="))
            env_strings.push_back(entry);
    }
    env_strings.push_back("LD_LIBRARY_PATH=" + dir.path().string());
    env_strings.push_back(std::string(k_child_variable) + "=" + done.string());
    std::vector<char*> envp;
    for (auto& e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // /proc/self/exe gives the path of the running test binary on Linux.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = std::string("--gtest_filter=") + k_test_name;
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exit status of 0 means no check failed inside the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
    // A filter that matched nothing would pass too: the child says it ran.
    EXPECT_TRUE(fs::exists(done)) << "the child did not run the checks";
}

// Checks that the error begins with the fixed prefix and names the library somewhere in the
// message.
void expect_starts(const std::string& text, const std::string& start, const std::string& names) {
    EXPECT_TRUE(text.starts_with(start)) << text;
    EXPECT_NE(text.find(names), std::string::npos) << text;
}

TEST(UpdateLibraries, WithoutThemEveryStepFailsClearly) {
    // Without the variable this is the parent's run, which only spawns the child and returns. The
    // checks below therefore run only where the libraries cannot load.
    const char* done = std::getenv(k_child_variable);
    if (!done) {
        run_in_child_without_libraries();
        return;
    }

    // If any library had loaded, the rest of the test would not exercise the missing case.
    ASSERT_TRUE(libsodium_unavailable().has_value());
    ASSERT_TRUE(libarchive_unavailable().has_value());
    ASSERT_TRUE(libcurl_unavailable().has_value());

    auto key = read_minisign_public_key(update_settings(Role::Tv).public_key);
    ASSERT_FALSE(key.ok());
    expect_starts(key.error(), "the signature library is not available: ", "libsodium.so.23");
    EXPECT_FALSE(read_minisign_signature_base64("dW50cnVzdGVk").ok());

    // Whatever reaches verification is refused, in both forms and at the library's own call.
    MinisignPublicKey any_key;
    // The key and signature are left at their defaults; the failure expected here is the missing
    // library, whatever they hold.
    MinisignSignature prehashed;
    auto digest = verify_minisign_digest(any_key, prehashed, Blake2b512().finish());
    ASSERT_FALSE(digest.ok());
    expect_starts(digest.error(), "the signature library is not available: ", "libsodium");
    MinisignSignature legacy;
    legacy.algorithm = MinisignSignature::Algorithm::Legacy;
    EXPECT_FALSE(verify_minisign(any_key, legacy, {}).ok());
    std::array<unsigned char, 64> signature{};
    std::array<unsigned char, 32> public_key{};
    // Even a direct call to libsodium's own verify function must not return 0, which would mean
    // success.
    EXPECT_NE(crypto_sign_verify_detached(signature.data(), nullptr, 0, public_key.data()), 0);

    test::TempDir dir;
    std::ofstream(dir / "package.tar.gz") << "anything";
    auto version = read_package_version(dir / "package.tar.gz");
    ASSERT_FALSE(version.ok());
    expect_starts(version.error(), "the archive library is not available: ", "libarchive");
    auto unpacked = unpack_package(dir / "package.tar.gz", dir / "out");
    ASSERT_FALSE(unpacked.ok());
    expect_starts(unpacked.error(), "the archive library is not available: ", "libarchive");
    // A failed unpack must leave no output folder behind.
    EXPECT_FALSE(fs::exists(dir / "out"));

    HttpsRequest request;
    // The expected error names the missing library, not a failed connection.
    request.url = "https://127.0.0.1:9/answer.json";
    request.max_bytes = 1024;
    auto answer = https_get_text(request);
    ASSERT_FALSE(answer.ok());
    expect_starts(answer.error(), "the HTTP library is not available: ", "libcurl");

    // The marker file is written only when nothing failed, so the parent's existence check also
    // catches any failure in the child.
    if (!::testing::Test::HasFailure())
        std::ofstream(done) << "ran\n";
}

} // namespace
} // namespace velm
