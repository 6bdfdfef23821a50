// What the launcher adds to every start of a shell: a folder laid out as an install lays it down
// (lib/velm with the shell, lib/velm-launcher with the launcher and its link), and a shell that
// ends at once (a copy of true). Each round starts it directly and through the launcher, in
// turns, and times the start up to its end; the median of the differences is the launcher's cost.
//   bench_launch_overhead [rounds=300]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace {

double run_ms(const std::string& program) {
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
        std::perror(program.c_str());
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto took = std::chrono::steady_clock::now() - began;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s ended with status %d\n", program.c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(took).count();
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
    std::filesystem::copy_file(VELM_LAUNCHER, launcher / "velm-launch");
    std::filesystem::create_symlink("velm-launch", launcher / "velm-tv");
    const std::string direct = (app / "velm-tv").string();
    const std::string through = (launcher / "velm-tv").string();

    // The first starts fill the page cache.
    for (int i = 0; i < 10; ++i) {
        run_ms(direct);
        run_ms(through);
    }
    std::vector<double> plain, launched, added;
    for (int i = 0; i < rounds; ++i) {
        double a = run_ms(direct);
        double b = run_ms(through);
        plain.push_back(a);
        launched.push_back(b);
        added.push_back(b - a);
    }
    std::printf("starts of a shell that ends at once, %d rounds\n", rounds);
    std::printf("  directly:            median %.3f ms, p90 %.3f ms\n", at(plain, 0.5),
                at(plain, 0.9));
    std::printf("  through the launcher: median %.3f ms, p90 %.3f ms\n", at(launched, 0.5),
                at(launched, 0.9));
    std::printf("  added by the launcher: median %.3f ms, p90 %.3f ms (target <= 5 ms)\n",
                at(added, 0.5), at(added, 0.9));
    std::printf("  launcher size: %ju bytes\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(launcher / "velm-launch")));
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
