// Capture throughput: the fake server prints 200 MB of 100-byte lines as fast as it can. Its
// output goes through the supervisor (pipes, echo to the shell's stdout, the rotated log), straight
// into a file by a plain shell redirect, and through a pipe into cat (as little as any reader of a
// pipe can do); the rates are compared.
//   bench_capture_throughput [megabytes=200] [rounds=5]
#include "bench/bench_support.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace velm;

namespace {

// CPU time of this process (all its threads) per capture round.
std::vector<double> g_capture_cpu;

double shell_seconds(std::string script, const std::string& bytes,
                     const std::filesystem::path& file) {
    std::string node = VELM_NODE;
    std::string server =
        (std::filesystem::path(VELM_SOURCE_DIR) / "tests/fake-server/server.js").string();
    std::string count = bytes;
    std::string target = file.string();
    std::string sh = "/bin/sh", dash_c = "-c";
    char* argv[] = {sh.data(),     dash_c.data(), script.data(), node.data(),
                    server.data(), count.data(),  target.data(), nullptr};
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    waitpid(pid, nullptr, 0);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double redirect_seconds(const std::string& bytes, const std::filesystem::path& file) {
    return shell_seconds(R"(exec "$0" "$1" --no-listen --flood-bytes "$2" --exit-code 0 > "$3")",
                         bytes, file);
}

double cat_seconds(const std::string& bytes, const std::filesystem::path& file) {
    return shell_seconds(R"("$0" "$1" --no-listen --flood-bytes "$2" --exit-code 0 | cat > "$3")",
                         bytes, file);
}

double capture_seconds(const std::string& bytes) {
    // The echo is part of the capture; it goes where a windowed shell's stdout would.
    std::optional<bench::SilencedStdout> silenced(std::in_place);
    Supervisor supervisor;
    double cpu_before = bench::cpu_seconds();
    double seconds = bench::run_to_end(
        supervisor, bench::fake_server({"--flood-bytes", bytes, "--exit-code", "0"}));
    g_capture_cpu.push_back(bench::cpu_seconds() - cpu_before);
    silenced.reset();
    if (supervisor.status().state != SupervisorState::Stopped) {
        std::fprintf(stderr, "the server did not end cleanly\n");
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double best(const std::vector<double>& values) {
    return *std::max_element(values.begin(), values.end());
}

} // namespace

int main(int argc, char** argv) {
    long megabytes = argc > 1 ? std::atol(argv[1]) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    bench::TempDataHome home;
    std::string bytes = std::to_string(megabytes * 1000000);
    double mb = static_cast<double>(megabytes);
    std::filesystem::path file = home.path() / "redirected.txt";

    std::vector<double> redirect, piped, capture;
    for (int round = 1; round <= rounds; ++round) {
        redirect.push_back(mb / redirect_seconds(bytes, file));
        std::filesystem::remove(file);
        piped.push_back(mb / cat_seconds(bytes, file));
        std::filesystem::remove(file);
        capture.push_back(mb / capture_seconds(bytes));
        std::filesystem::remove_all(bench::log_path().parent_path());
        std::printf("round %d: redirect %.1f MB/s, pipe into cat %.1f MB/s, supervisor capture "
                    "%.1f MB/s\n",
                    round, redirect.back(), piped.back(), capture.back());
    }
    std::printf("%ld MB of 100-byte lines, median of %d rounds: redirect %.1f MB/s, pipe into cat "
                "%.1f MB/s, capture %.1f MB/s; capture/redirect %.2f (target >= 0.80), "
                "capture/cat %.2f\n",
                megabytes, rounds, median(redirect), median(piped), median(capture),
                median(capture) / median(redirect), median(capture) / median(piped));
    std::printf("CPU time of the supervising process per capture: median %.2f s (%.2f ms per MB)\n",
                median(g_capture_cpu), 1000.0 * median(g_capture_cpu) / mb);
    // On a busy machine the best round of each says more than the median.
    std::printf("best rounds: redirect %.1f MB/s, pipe into cat %.1f MB/s, capture %.1f MB/s; "
                "capture/redirect %.2f, capture/cat %.2f\n",
                best(redirect), best(piped), best(capture), best(capture) / best(redirect),
                best(capture) / best(piped));
    return 0;
}
