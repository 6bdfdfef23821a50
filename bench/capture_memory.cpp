// Memory bound: peak resident memory of the supervising process while the server prints 50 MB
// without a single newline, above its idle resident memory just before.
//   bench_capture_memory [megabytes=50]
#include "bench/bench_support.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

using namespace velm;

namespace {

// Resets VmHWM to the current resident size (Linux 4.0 and later).
bool reset_peak() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    long megabytes = argc > 1 ? std::atol(argv[1]) : 50;
    bench::TempDataHome home;
    std::optional<bench::SilencedStdout> silenced(std::in_place);

    // A first short run brings up the guard, the threads' stacks and the allocator, as an idle
    // shell that has started its server once would have them.
    {
        Supervisor warm_up;
        bench::run_to_end(warm_up,
                          bench::fake_server({"--stdout-lines", "warm", "--exit-code", "0"}));
    }
    bool peak_reset = reset_peak();
    long idle = bench::status_kib("VmRSS");
    std::atomic<long> sampled_peak{idle};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            long now = bench::status_kib("VmRSS");
            if (now > sampled_peak)
                sampled_peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    Supervisor supervisor;
    double seconds = bench::run_to_end(
        supervisor, bench::fake_server({"--endless-line-bytes", std::to_string(megabytes * 1000000),
                                        "--exit-code", "0"}));
    done = true;
    sampler.join();
    // The larger of the kernel's high-water mark and what the sampler saw.
    long peak = std::max(peak_reset ? bench::status_kib("VmHWM") : 0L, sampled_peak.load());

    silenced.reset();
    std::printf("%ld MB without newline captured in %.2f s; log %ju bytes\n", megabytes, seconds,
                static_cast<std::uintmax_t>(std::filesystem::file_size(bench::log_path())));
    std::printf("idle RSS %ld KiB, peak RSS %ld KiB (VmHWM after reset%s, sampled every 2 ms)\n",
                idle, peak, peak_reset ? "" : " unavailable");
    std::printf("peak above idle: %.2f MiB (target <= 4 MiB)\n",
                static_cast<double>(peak - idle) / 1024.0);
    return 0;
}
