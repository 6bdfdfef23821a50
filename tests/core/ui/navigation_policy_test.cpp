// The admin window's handover check: which addresses it covers, and who owns a listening socket
// as the system's tables tell it.
#include "core/platform/socket_owner.h"
#include "core/ui/navigation_policy.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velm {
namespace {

TEST(NavigationPolicy, CoversTheLocalServersOriginOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:4200", true},
        {"http://127.0.0.1:4200/admin/login", true},
        {"http://127.0.0.1:4200?x=1", true},
        {"http://127.0.0.1:4200#top", true},
        {"http://127.0.0.1:42000/admin/login", false},
        {"http://127.0.0.1:420", false},
        {"https://127.0.0.1:4200/", false},
        {"http://127.0.0.1:4200@elsewhere/", false},
        {"velm://localhost/", false},
        {"", false},
    };
    for (const auto& [url, covered] : cases)
        EXPECT_EQ(is_admin_server_address(url), covered) << url;
}

TEST(NavigationPolicy, OnlyTheAdminMainWindowIsChecked) {
    // Nothing here listens on the local server's port, so every navigation goes.
    for (Role role : {Role::Admin, Role::Client, Role::Tv}) {
        AppState state{role, Supervisor{}, nullptr};
        EXPECT_TRUE(may_navigate(state, "main", "http://127.0.0.1:4200/admin/login"));
        EXPECT_TRUE(may_navigate(state, "tv", "http://127.0.0.1:4200/tv"));
        EXPECT_TRUE(may_navigate(state, "main", "http://10.0.0.2:4200/"));
    }
}

// A socket of this process listening on a free port of the address; closed at scope end.
class Listener {
public:
    Listener(int family, const char* address) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage storage{};
        socklen_t size;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            ::inet_pton(AF_INET, address, &in->sin_addr);
            size = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address, &in6->sin6_addr);
            size = sizeof *in6;
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
            ::listen(m_fd, 1) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
            return;
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST(ListenerOwner, TellsTheTreesOwnSocketsFromAnyoneElses) {
    pid_t stranger = -1;
    char sleep_path[] = "/bin/sleep", seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    ASSERT_EQ(::posix_spawn(&stranger, sleep_path, nullptr, nullptr, argv, environ), 0);
    auto self = static_cast<std::uint32_t>(::getpid());
    auto other = static_cast<std::uint32_t>(stranger);

    const std::pair<int, const char*> listeners[] = {
        {AF_INET, "127.0.0.1"},
        {AF_INET, "0.0.0.0"},
        {AF_INET6, "::"},
        {AF_INET6, "::ffff:127.0.0.1"},
    };
    for (const auto& [family, address] : listeners) {
        Listener listener(family, address);
        ASSERT_NE(listener.port(), 0) << address;
        EXPECT_EQ(listener_owner("127.0.0.1", listener.port(), self), ListenerOwner::Tree)
            << address;
        EXPECT_EQ(listener_owner("127.0.0.1", listener.port(), other), ListenerOwner::Foreign)
            << address;
        EXPECT_EQ(settled_listener_owner("127.0.0.1", listener.port(), other),
                  ListenerOwner::Foreign)
            << address;
        EXPECT_EQ(listener_owner("127.0.0.1", listener.port(), std::nullopt),
                  ListenerOwner::Foreign)
            << address;
    }
    // Another loopback address and IPv6's own loopback take no connection to 127.0.0.1.
    Listener elsewhere(AF_INET, "127.0.0.2");
    EXPECT_EQ(listener_owner("127.0.0.1", elsewhere.port(), other), ListenerOwner::None);
    Listener v6_loopback(AF_INET6, "::1");
    EXPECT_EQ(listener_owner("127.0.0.1", v6_loopback.port(), other), ListenerOwner::None);

    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

// A server killed a moment ago keeps its listening socket for a few milliseconds after its
// descriptors are gone. That is the supervised tree ending, not another program: a navigation
// in that moment must not be refused as a foreign one.
TEST(ListenerOwner, AServerJustKilledIsNotTakenForAnotherProgram) {
    if (const char* why = test::node_child_unavailable())
        GTEST_SKIP() << why;
    std::string node = test::node_program().string();
    std::string script = test::fake_server_script().string();
    for (int round = 0; round < 8; ++round) {
        std::uint16_t port = Listener(AF_INET, "127.0.0.1").port();
        ASSERT_NE(port, 0);
        std::string port_text = std::to_string(port), port_flag = "--port";
        char* argv[] = {node.data(), script.data(), port_flag.data(), port_text.data(), nullptr};
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        pid_t server = -1;
        int spawned = ::posix_spawn(&server, node.c_str(), &quiet, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        auto tree = static_cast<std::uint32_t>(server);
        bool up = test::wait_until(
            [&] { return listener_owner("127.0.0.1", port, tree) == ListenerOwner::Tree; });

        ::kill(server, SIGKILL);
        ListenerOwner owner = settled_listener_owner("127.0.0.1", port, tree);
        ::waitpid(server, nullptr, 0);
        ASSERT_TRUE(up) << "the server never listened on " << port;
        EXPECT_NE(owner, ListenerOwner::Foreign) << "round " << round;
        EXPECT_EQ(listener_owner("127.0.0.1", port, std::nullopt), ListenerOwner::None);
    }
}

} // namespace
} // namespace velm
