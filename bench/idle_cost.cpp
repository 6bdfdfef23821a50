// Idle cost: CPU time of the supervising process while the server runs and prints nothing.
//   bench_idle_cost [seconds=60]
#include "bench/bench_support.h"

using namespace velm;

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    bench::TempDataHome home;
    Supervisor supervisor;
    supervisor.set_plan(bench::fake_server({}));
    supervisor.start(SupervisorHost{&bench::identity(), nullptr});
    // Let the start settle before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (supervisor.status().state != SupervisorState::Running) {
        std::fprintf(stderr, "the server is not running\n");
        return 1;
    }
    double cpu_before = bench::cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = bench::cpu_seconds() - cpu_before;
    supervisor.stop();
    std::printf("idle for %.1f s with the server running: %.6f s CPU, %.4f%% of one core "
                "(target < 0.1%%)\n",
                wall, cpu, 100.0 * cpu / wall);
    return 0;
}
