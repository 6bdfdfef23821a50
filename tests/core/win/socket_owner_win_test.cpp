// Who owns a listening socket on Windows, as the IP helper's tables and the process table tell
// it: this process, a child of it, a stranger, and addresses that take no connection.
#include "core/platform/detached_process.h"
#include "core/platform/known_folders.h"
#include "core/platform/path_text.h"
#include "core/platform/process.h"
#include "core/platform/socket_owner.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"
#include "tests/core/win/test_child.h"

#include <winsock2.h>

#include <windows.h>

#include <gtest/gtest.h>
#include <vector>
#include <ws2tcpip.h>

#include <iphlpapi.h>

namespace velm {
namespace {

namespace fs = std::filesystem;

// A socket of this process listening on a free port of the address; closed at scope end.
class Listener {
public:
    // The storage starts zeroed, so the port to bind is 0 and the system picks a free one; on any
    // failure below m_port stays 0, which the tests assert against.
    Listener(int family, const char* address) {
        m_socket = socket(family, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_storage storage{};
        int size;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            InetPtonA(AF_INET, address, &in->sin_addr);
            size = sizeof *in;
        } else {
            // A v4-mapped address can only be bound by a dual-stack socket.
            DWORD v6_only = 0;
            setsockopt(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<char*>(&v6_only),
                       sizeof v6_only);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            InetPtonA(AF_INET6, address, &in6->sin6_addr);
            size = sizeof *in6;
        }
        // size goes in as the length of the address set above, and getsockname overwrites both it
        // and the storage with the bound address, whose port is the one the system chose.
        if (bind(m_socket, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
            listen(m_socket, 1) != 0 ||
            getsockname(m_socket, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
            return;
        // The port is read back in network byte order, so ntohs turns it into a plain number.
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    ~Listener() { closesocket(m_socket); }
    // Copying is deleted so that each socket is closed by exactly one destructor.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    SOCKET m_socket = INVALID_SOCKET;
    std::uint16_t m_port = 0;
};

// Whether the system's table names no owner (process id 0) for the IPv4 listener on the port,
// as Wine's does for every listener.
bool owner_unnamed(std::uint16_t port) {
    // The first call passes no buffer and only stores the needed length in size.
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
    // The extra 4096 bytes leave room for listeners that appear between the two calls.
    std::vector<char> table(size + 4096);
    size = static_cast<ULONG>(table.size());
    // A failed read answers false, so the caller goes on as if the owner were named.
    if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
        NO_ERROR)
        return false;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        // dwLocalPort keeps the port in network order in its low 16 bits: the cast keeps those
        // bits and ntohs swaps them; the first row with the port decides, and no such row gives
        // false.
        if (ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == port)
            return rows->table[i].dwOwningPid == 0;
    }
    return false;
}

// Reason shown when a test is skipped because owner_unnamed found process id 0.
constexpr const char* k_no_owners_under_wine =
    "Wine's TCP tables give every listening socket the owner process id 0, so no tree can be "
    "told to own one; the shell takes such a socket as foreign";

class WindowsListenerOwner : public ::testing::Test {
protected:
    // Starts WinSock for the tests' sockets, then a detached "sleep" child whose process id serves
    // as a root that owns none of this process's sockets; the child waits a minute on its own, and
    // the handle lets TearDown end it sooner.
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        auto pid = spawn_detached(test::windows_test_child(), {"sleep"});
        ASSERT_TRUE(pid.ok()) << pid.error();
        m_stranger = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid.value());
        m_stranger_pid = pid.value();
    }
    // Ends the stranger, waiting up to ten seconds, then pairs WSACleanup with SetUp's WSAStartup.
    void TearDown() override {
        if (m_stranger) {
            TerminateProcess(m_stranger, 1);
            WaitForSingleObject(m_stranger, 10000);
            CloseHandle(m_stranger);
        }
        WSACleanup();
    }

    HANDLE m_stranger = nullptr;
    std::uint32_t m_stranger_pid = 0;
};

TEST_F(WindowsListenerOwner, TellsTheTreesOwnSocketsFromAnyoneElses) {
    const auto self = current_process_id();
    const std::pair<int, const char*> listeners[] = {
        {AF_INET, "127.0.0.1"},
        {AF_INET, "0.0.0.0"},
        {AF_INET6, "::"},
        {AF_INET6, "::ffff:127.0.0.1"},
    };
    // Once false it stays false for the remaining listeners; only IPv4 ones are checked, since
    // owner_unnamed reads just the IPv4 table.
    bool owners_named = true;
    for (const auto& [family, address] : listeners) {
        Listener listener(family, address);
        ASSERT_NE(listener.port(), 0) << address;
        if (family == AF_INET && test::under_wine() && owner_unnamed(listener.port()))
            owners_named = false;
        // Without named owners only the Tree answer is left out; the Foreign checks below still
        // run.
        if (owners_named) {
            EXPECT_EQ(listener_owner("127.0.0.1", listener.port(), self), ListenerOwner::Tree)
                << address;
        }
        EXPECT_EQ(listener_owner("127.0.0.1", listener.port(), m_stranger_pid),
                  ListenerOwner::Foreign)
            << address;
        // With no tree root given, every listener counts as foreign.
        EXPECT_EQ(listener_owner("127.0.0.1", listener.port(), std::nullopt),
                  ListenerOwner::Foreign)
            << address;
    }
    // Another loopback address and IPv6's own loopback take no connection to 127.0.0.1.
    Listener elsewhere(AF_INET, "127.0.0.2");
    // None: no socket on this port takes a connection to 127.0.0.1.
    EXPECT_EQ(listener_owner("127.0.0.1", elsewhere.port(), m_stranger_pid), ListenerOwner::None);
    Listener v6_loopback(AF_INET6, "::1");
    EXPECT_EQ(listener_owner("127.0.0.1", v6_loopback.port(), m_stranger_pid), ListenerOwner::None);
    // Skipping only at the end lets every other expectation run first.
    if (!owners_named)
        GTEST_SKIP() << k_no_owners_under_wine;
}

// The child is started through the launcher and writes its port with a rename, so a non-empty file
// always holds the whole number.
TEST_F(WindowsListenerOwner, AChildsSocketBelongsToTheTreeOfItsParent) {
    test::TempDir dir;
    ProcessLauncher launcher{fs::path{}};
    auto spawned = launcher.spawn(
        {test::windows_test_child(), {"listen", path_text(dir / "port")}, {}, std::nullopt});
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    std::string port;
    // The assignment inside the lambda leaves port holding the file's text once the wait succeeds.
    ASSERT_TRUE(test::wait_until([&] { return !(port = test::read_file(dir / "port")).empty(); }));
    auto number = static_cast<std::uint16_t>(std::stoi(port));
    EXPECT_EQ(listener_owner("127.0.0.1", number, m_stranger_pid), ListenerOwner::Foreign);
    // The child is ended before the skip so it does not sleep out its minute.
    if (test::under_wine() && owner_unnamed(number)) {
        spawned.value().child.kill_tree();
        EXPECT_TRUE(spawned.value().child.wait().ok());
        GTEST_SKIP() << k_no_owners_under_wine;
    }
    // The child's own id as root gives Tree, and so does this process's id, since the child
    // descends from it.
    EXPECT_EQ(listener_owner("127.0.0.1", number, spawned.value().child.pid()),
              ListenerOwner::Tree);
    EXPECT_EQ(listener_owner("127.0.0.1", number, current_process_id()), ListenerOwner::Tree);
    spawned.value().child.kill_tree();
    EXPECT_TRUE(spawned.value().child.wait().ok());
}

} // namespace
} // namespace velm
