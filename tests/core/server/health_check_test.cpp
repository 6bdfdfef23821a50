// The supervisor's health request: the bootstrap page's verdicts on each answer, and real requests
// to the fake shop server.
#include "core/server/health_check.h"

#include "tests/core/process_support.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Passed to posix_spawn so the fake server inherits this process's environment.
extern char** environ;

namespace velm {
namespace {

using namespace std::chrono_literals;

// A 2xx answer naming velm-shop-server in "service" is Healthy whatever its status; any other 2xx
// body is Foreign. A 503 is Recovery only with that service and status "recovery", Foreign with
// "recovery" but no service, else Down. Other codes, and 0 for no answer, are Down.
TEST(HealthVerdict, FollowsThePagesRulesForEachAnswer) {
    using V = HealthVerdict;
    const struct {
        long status;
        const char* body;
        V expected;
    } cases[] = {
        {200, R"({"service":"velm-shop-server","status":"ok"})", V::Healthy},
        {204, R"({"service":"velm-shop-server"})", V::Healthy},
        {200, R"({"service":"something-else"})", V::Foreign},
        {200, R"({"status":"ok"})", V::Foreign},
        {200, "<html>hello</html>", V::Foreign},
        {200, R"(["velm-shop-server"])", V::Foreign},
        {503, R"({"service":"velm-shop-server","status":"recovery"})", V::Recovery},
        {503, R"({"status":"recovery"})", V::Foreign},
        {503, R"({"service":"velm-shop-server","status":"starting"})", V::Down},
        {503, "Service Unavailable", V::Down},
        {404, R"({"service":"velm-shop-server"})", V::Down},
        {500, R"({"service":"velm-shop-server"})", V::Down},
        {0, "", V::Down},
    };
    for (const auto& c : cases)
        EXPECT_EQ(health_verdict(c.status, c.body), c.expected) << c.status << " " << c.body;
}

// A fake shop server on a free port of 127.0.0.1, ended at scope end.
class FakeShop {
public:
    // Takes a port by binding to port 0 on the loopback address, reading back the port the system
    // chose and closing the socket, then starts the runtime on the fake server script with --port
    // and the extra arguments.
    explicit FakeShop(std::vector<std::string> args) {
        // SOCK_CLOEXEC keeps this socket out of the spawned child.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        ::close(fd);
        // The chosen port in host byte order, as read back by getsockname.
        m_port = ntohs(address.sin_port);
        std::vector<std::string> all{test::node_program().string(),
                                     test::fake_server_script().string(), "--port",
                                     std::to_string(m_port)};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : all)
            argv.push_back(arg.data());
        // posix_spawn needs a null-terminated argv; its pointers point into `all`, which outlives
        // the call.
        argv.push_back(nullptr);
        ::posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ);
    }
    // SIGKILL also ends a process held by SIGSTOP; waitpid then reaps it.
    ~FakeShop() {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    pid_t pid() const { return m_pid; }

private:
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

TEST(AskHealth, GetsEachVerdictFromARealServerAndDownWhereNothingAnswers) {
    const std::pair<const char*, HealthVerdict> modes[] = {
        {"healthy", HealthVerdict::Healthy},
        {"recovery", HealthVerdict::Recovery},
        {"foreign", HealthVerdict::Foreign},
    };
    for (const auto& [mode, expected] : modes) {
        FakeShop shop({"--health", mode});
        // Down until some answer is seen.
        HealthVerdict verdict = HealthVerdict::Down;
        // Until the server listens, nothing answers.
        test::wait_until([&] {
            verdict = ask_health(shop.url(), 2s);
            return verdict != HealthVerdict::Down;
        });
        EXPECT_EQ(verdict, expected) << mode;
    }
    // Started and then killed before any request, so its URL names a port where nothing answers.
    FakeShop gone({});
    std::string url = gone.url();
    ::kill(gone.pid(), SIGKILL);
    ::waitpid(gone.pid(), nullptr, 0);
    EXPECT_EQ(ask_health(url, 2s), HealthVerdict::Down);
}

// SIGSTOP freezes the server after it has answered once, so later requests get no reply and must
// end at the time limit.
TEST(AskHealth, AHungServerIsDownAtTheTimeLimitAndAGiveUpEndsTheWaitEarlier) {
    FakeShop shop({});
    ASSERT_TRUE(
        test::wait_until([&] { return ask_health(shop.url(), 2s) == HealthVerdict::Healthy; }));
    ::kill(shop.pid(), SIGSTOP);
    EXPECT_EQ(ask_health(shop.url(), 300ms), HealthVerdict::Down);

    // ask_health watches this flag while it waits; the other thread sets it after 100 ms.
    std::atomic<bool> give_up{false};
    auto began = std::chrono::steady_clock::now();
    std::thread later([&] {
        std::this_thread::sleep_for(100ms);
        give_up = true;
    });
    EXPECT_EQ(ask_health(shop.url(), 60s, &give_up), HealthVerdict::Down);
    later.join();
    // Well under the 60 s limit, so the wait ended on the flag, not on the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "not the whole time limit";
}

} // namespace
} // namespace velm
