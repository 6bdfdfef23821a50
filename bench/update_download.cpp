// Download and verification of an update package from the local HTTPS update server: our
// download (streamed to a file, hashed on the way) against curl fetching the same file over the
// same connection kind, the signature check, and how far the process's peak memory rises.
//   build/bench/bench_update_download [megabytes=100] [rounds=3]
#include "bench/bench_support.h"
#include "core/update/minisign.h"
#include "core/update/settings.h"
#include "core/update/updater.h"
#include "tests/core/update_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

using namespace velm;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds on the steady clock, so a change of the wall clock cannot distort a timing.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fixed seed gives the same bytes on every run of the same size.
void write_random(const std::filesystem::path& path, std::size_t megabytes) {
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(42);
    // 1 << 17 eight-byte words are 1 MiB. The block is refilled and written once per megabyte, so
    // the file holds `megabytes` MiB.
    std::vector<std::uint64_t> block(1 << 17); // 1 MiB
    for (std::size_t i = 0; i < megabytes; ++i) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
}

// The kernel's peak resident size starts again from the current one.
void reset_peak() {
    // Linux-only. The VmHWM read after the download then measures the peak from this point on.
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    test::UpdateTestServer server;
    // Written inside the server's root, so it is served at /package.tar.
    std::filesystem::path package = server.root() / "package.tar";
    write_random(package, megabytes);
    // Signed with the development secret key. The signature is then checked against the client's
    // configured public key, so the run fails with "did not verify" unless that key pairs with
    // this one.
    auto signature_file = test::minisign_sign(package, test::dev_secret_key());
    auto signature = read_minisign_signature(test::read_file(signature_file)).value();
    auto key = read_minisign_public_key(update_settings(Role::Client).public_key).value();
    test::TempDir out;
    double bytes = static_cast<double>(megabytes) * 1048576.0;

    std::vector<double> ours, curl, verify;
    // The largest rise over all rounds of the peak resident size above the size just before the
    // download.
    long rise_kib = 0;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove(out / "ours");
        // Read before the peak is reset, so `VmHWM - before` is how far the download and check
        // pushed memory above the starting point.
        long before = bench::status_kib("VmRSS");
        reset_peak();
        auto start = Clock::now();
        // The digest is computed while the body streams to the file. No pace rule is passed, and
        // the size limit is the one real updates use.
        auto digest = download_package(HttpsRequest{.url = server.url("/package.tar"),
                                                    .max_bytes = k_max_update_package_bytes,
                                                    .ca_bundle = server.ca_bundle(),
                                                    .pace = std::nullopt},
                                       out / "ours", {});
        // Recorded before the failure check, but a failure exits at once, so only successful
        // rounds reach the medians.
        ours.push_back(seconds_since(start));
        if (!digest) {
            std::fprintf(stderr, "download failed: %s\n", digest.error().c_str());
            return 1;
        }
        start = Clock::now();
        // Checks the digest from the download without reading the file again.
        bool valid = verify_minisign_digest(key, signature, digest.value()).ok();
        verify.push_back(seconds_since(start));
        // Taken after the check, so the peak covers both download and verification.
        rise_kib = std::max(rise_kib, bench::status_kib("VmHWM") - before);
        if (!valid) {
            std::fprintf(stderr, "the signature did not verify\n");
            return 1;
        }

        std::filesystem::remove(out / "curl");
        start = Clock::now();
        // Each argument is quoted because std::system passes the line to the shell. curl's --fail
        // makes an HTTP error a nonzero status.
        std::string command = "curl -sS --fail --cacert " + test::shell_quote(server.ca_bundle()) +
                              " -o " + test::shell_quote(out / "curl") + " " +
                              test::shell_quote(server.url("/package.tar"));
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        curl.push_back(seconds_since(start));
    }
    std::sort(ours.begin(), ours.end());
    std::sort(curl.begin(), curl.end());
    std::sort(verify.begin(), verify.end());
    // The middle of the sorted values. With 3 rounds this is index 1, and with an even count it is
    // the upper of the two middle values.
    auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
    std::printf(
        "package: %zu MiB over HTTPS from 127.0.0.1 (node https server), %d rounds, median\n",
        megabytes, rounds);
    std::printf("shell download+hash to file: %.2f s  %.1f MiB/s\n", median(ours),
                bytes / 1048576.0 / median(ours));
    std::printf("curl -o file:                 %.2f s  %.1f MiB/s\n", median(curl),
                bytes / 1048576.0 / median(curl));
    std::printf("signature check after download (prehashed): %.3f ms\n", median(verify) * 1000);
    auto rehash_start = Clock::now();
    // Timed once, outside the rounds, and only reported: an invalid result prints "INVALID" but
    // does not fail the run.
    bool rehash = verify_minisign_file(key, signature, out / "ours").ok();
    std::printf("signature check reading the file again:      %.2f s (%s)\n",
                seconds_since(rehash_start), rehash ? "valid" : "INVALID");
    std::printf("peak resident memory rise during download+check: %.1f MiB (limit 16 MiB)\n",
                static_cast<double>(rise_kib) / 1024.0);
    return 0;
}
