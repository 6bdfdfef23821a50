// The move of a finished download to the place the user chose: a rename on the same file system,
// and across file systems the copy through "<name>.partial" (with fsync) against `cp` of the same
// file to the same folder. The staged file is freshly written, so both copies read it from the
// page cache alike.
//   bench_download_move [megabytes=1024] [other-file-system-folder=/dev/shm] [rounds=3]
#include "core/ui/downloads.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace velm;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path make_temp_dir(const fs::path& base) {
    std::string pattern = (base / "velm-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

void write_file(const fs::path& path, long megabytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7 + 3);
    for (long i = 0; i < megabytes; ++i)
        std::fwrite(block.data(), 1, block.size(), file);
    std::fclose(file);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

dev_t device(const fs::path& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_dev;
}

} // namespace

int main(int argc, char** argv) {
    long megabytes = argc > 1 ? std::atol(argv[1]) : 1024;
    fs::path other_base = argc > 2 ? argv[2] : "/dev/shm";
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    fs::path here = make_temp_dir(fs::temp_directory_path());
    fs::path there = make_temp_dir(other_base);
    if (device(here) == device(there)) {
        std::fprintf(stderr, "%s and %s are on one file system\n", here.c_str(), there.c_str());
        return 1;
    }
    const double mb = static_cast<double>(megabytes);
    std::printf("file: %ld MiB, staged in %s, other file system %s\n", megabytes, here.c_str(),
                there.c_str());

    // Same file system: the transfer's end to the file at its place is one rename.
    write_file(here / "0-report.bin", megabytes);
    auto start = Clock::now();
    Result<void> moved = move_download(here / "0-report.bin", here / "report.bin");
    double rename_s = seconds_since(start);
    std::printf("same file system: move %s in %.3f ms\n", moved ? "ok" : moved.error().c_str(),
                rename_s * 1000);

    // Other file system: cp and the shell's move of the same freshly written file, in rounds
    // that alternate which goes first, so that neither always meets the warmer cache.
    std::vector<double> cp_times, move_times;
    bool all_ok = moved.ok();
    for (int round = 0; round < rounds; ++round) {
        write_file(here / "1-report.bin", megabytes);
        auto run_cp = [&] {
            std::string command = "cp '" + (here / "1-report.bin").string() + "' '" +
                                  (there / "cp-copy.bin").string() + "'";
            auto begin = Clock::now();
            all_ok = std::system(command.c_str()) == 0 && all_ok;
            cp_times.push_back(seconds_since(begin));
            fs::remove(there / "cp-copy.bin");
        };
        auto run_move = [&] {
            auto begin = Clock::now();
            Result<void> done = move_download(here / "1-report.bin", there / "report.bin");
            move_times.push_back(seconds_since(begin));
            all_ok = done.ok() && all_ok;
            fs::remove(there / "report.bin");
        };
        if (round % 2 == 0) {
            run_cp();
            run_move();
        } else {
            run_move();
            write_file(here / "1-report.bin", megabytes);
            run_cp();
            fs::remove(here / "1-report.bin");
        }
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    double cp_s = median(cp_times), copy_s = median(move_times);
    std::printf("other file system, median of %d: cp %.3f s (%.0f MiB/s), move %.3f s (%.0f "
                "MiB/s, %.2fx the time of cp)%s\n",
                rounds, cp_s, mb / cp_s, copy_s, mb / copy_s, copy_s / cp_s,
                all_ok ? "" : "  SOMETHING FAILED");

    std::error_code ignored;
    fs::remove_all(here, ignored);
    fs::remove_all(there, ignored);
    return all_ok ? 0 : 1;
}
