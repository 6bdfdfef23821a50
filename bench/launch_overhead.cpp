// What the launcher adds to every start of a shell: a folder laid out as an install lays it down
// (lib/velm with the shell, lib/velm-launcher with the launcher and its link), and a shell that
// ends at once (a copy of true). Each round starts it directly and through the launcher, in
// turns, and times the start up to its end, on the clock and in CPU time (the child's user and
// system time, which a busy machine's other work does not inflate as much); the median of the
// differences is the launcher's cost.
//   bench_launch_overhead [rounds=300] [launcher=the one built here]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

struct Took {
    double wall_ms;
    double cpu_ms;
};

Took run(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::perror(program.c_str());
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    auto took = std::chrono::steady_clock::now() - began;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with status %d\n", program.c_str(), status);
        std::exit(1);
    }
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return {std::chrono::duration<double, std::milli>(took).count(),
            ms(usage.ru_utime) + ms(usage.ru_stime)};
}

double at(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 300;
    if (rounds < 1)
        rounds = 1;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velm-launch-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path root = pattern;
    const std::filesystem::path app = root / "lib" / "velm";
    const std::filesystem::path launcher = root / "lib" / "velm-launcher";
    std::filesystem::create_directories(app);
    std::filesystem::create_directories(launcher);
    std::filesystem::copy_file("/bin/true", app / "velm-tv");
    std::filesystem::copy_file(argc > 2 ? argv[2] : VELM_LAUNCHER, launcher / "velm-launch");
    std::filesystem::create_symlink("velm-launch", launcher / "velm-tv");
    const std::string direct = (app / "velm-tv").string();
    const std::string through = (launcher / "velm-tv").string();

    // The first starts fill the page cache.
    for (int i = 0; i < 10; ++i) {
        run(direct);
        run(through);
    }
    std::vector<double> plain, launched, added, plain_cpu, launched_cpu, added_cpu;
    for (int i = 0; i < rounds; ++i) {
        Took a = run(direct);
        Took b = run(through);
        plain.push_back(a.wall_ms);
        launched.push_back(b.wall_ms);
        added.push_back(b.wall_ms - a.wall_ms);
        plain_cpu.push_back(a.cpu_ms);
        launched_cpu.push_back(b.cpu_ms);
        added_cpu.push_back(b.cpu_ms - a.cpu_ms);
    }
    std::printf("starts of a shell that ends at once, %d rounds (median / p90, ms)\n", rounds);
    std::printf("                          clock              CPU\n");
    auto line = [](const char* what, const std::vector<double>& wall,
                   const std::vector<double>& cpu) {
        std::printf("  %-22s %7.3f / %7.3f  %7.3f / %7.3f\n", what, at(wall, 0.5), at(wall, 0.9),
                    at(cpu, 0.5), at(cpu, 0.9));
    };
    line("directly", plain, plain_cpu);
    line("through the launcher", launched, launched_cpu);
    line("added (target <= 5)", added, added_cpu);
    std::printf("  launcher size: %ju bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(launcher / "velm-launch")));
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
