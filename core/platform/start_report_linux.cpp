// The channel is a socket at the descriptor the environment names: send() on it cannot raise
// SIGPIPE once the installer has gone.
#include "core/platform/start_report.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velm {

namespace {

std::atomic<int> g_channel{-1};
std::mutex g_failed_lock;
std::optional<std::string> g_failed;

// The named descriptor when it is open and a socket; anything else is not the installer's.
int channel_from(const char* text) {
    if (!text)
        return -1;
    std::string_view digits(text);
    int fd = -1;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    if (error != std::errc{} || end != digits.data() + digits.size() || fd <= 2)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return -1;
    return fd;
}

} // namespace

void adopt_start_report() {
    const std::string channel_name(k_start_report_variable);
    const std::string failed_name(k_failed_update_variable);
    int fd = channel_from(std::getenv(channel_name.c_str()));
    if (fd >= 0) {
        // A child holding it could keep it open after the shell is gone.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        g_channel.store(fd, std::memory_order_release);
    }
    if (const char* failed = std::getenv(failed_name.c_str())) {
        std::lock_guard lock(g_failed_lock);
        g_failed = std::string(failed);
    }
    unsetenv(channel_name.c_str());
    unsetenv(failed_name.c_str());
}

bool has_start_report_channel() {
    return g_channel.load(std::memory_order_acquire) >= 0;
}

void send_start_report() {
    int fd = g_channel.exchange(-1, std::memory_order_acq_rel);
    if (fd < 0)
        return;
    (void)send(fd, k_start_report_word.data(), k_start_report_word.size(),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    close(fd);
}

std::optional<std::string> take_failed_update() {
    std::lock_guard lock(g_failed_lock);
    return std::exchange(g_failed, std::nullopt);
}

} // namespace velm

namespace velm {

void note_failed_update(std::string version) {
    std::lock_guard lock(g_failed_lock);
    g_failed = std::move(version);
}

} // namespace velm
