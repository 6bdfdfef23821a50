// Who owns the local server's listening port, as the system's tables tell it, asked off the
// caller's thread and remembered.
#include "core/platform/socket_owner.h"
#include "core/server/listener_check.h"
#include "tests/core/process_support.h"
#include "tests/core/test_support.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace velm {
namespace {

// Tables that answer what the test sets and count how often the process table was scanned.
struct FakeTables {
    // This guards every field below. The fake lambdas take it, and so does each change a test
    // makes, because the check reads these tables off the test's thread.
    std::mutex lock;
    // It starts with one socket id, 7, so the first ask finds the server listening. Tests replace
    // the list to stand for an added or replaced socket.
    std::vector<std::uint64_t> sockets{7};
    ListenerOwner owner = ListenerOwner::Tree;
    // This counts calls of the owner lambda. Each call is one scan of the process table, and a
    // count that does not rise means the answer came from memory.
    int scans = 0;
    // Runs inside a scan, between the two reads of the socket table.
    std::function<void()> during_scan;
    // This is the root process id handed to the check by the third argument of create_with. A
    // nullopt stands for no server running.
    std::optional<std::uint32_t> root = 100;
};

// The check is built over the fake. Each lambda captures the shared_ptr by value, which keeps the
// tables alive on whatever thread runs it.
std::shared_ptr<ListenerCheck> check_over(const std::shared_ptr<FakeTables>& fake) {
    return ListenerCheck::create_with(ListenerCheck::Tables{
                                          .owner =
                                              [fake](std::optional<std::uint32_t>) {
                                                  // The hook is copied under the lock and run after
                                                  // the lock is released, because during_scan takes
                                                  // fake->lock itself and std::mutex is not recursive.
                                                  std::function<void()> during;
                                                  ListenerOwner owner;
                                                  {
                                                      std::lock_guard lock(fake->lock);
                                                      // The scan is counted before the hook runs, so a
                                                      // scan held inside during_scan already counts.
                                                      ++fake->scans;
                                                      during = fake->during_scan;
                                                      owner = fake->owner;
                                                  }
                                                  if (during)
                                                      during();
                                                  // This is the owner read before the hook ran, so a
                                                  // change the hook makes shows only in the next scan.
                                                  return owner;
                                              },
                                          .sockets =
                                              [fake] {
                                                  // The list is returned as a copy taken under the
                                                  // lock, so the check never sees a list that a test
                                                  // is changing.
                                                  std::lock_guard lock(fake->lock);
                                                  return fake->sockets;
                                              },
                                      },
                                      [fake] {
                                          // Every look reads the root through this lambda, so
                                          // changing fake->root counts as a respawn.
                                          std::lock_guard lock(fake->lock);
                                          return fake->root;
                                      });
}

// Asks and waits for the answer; also tells which thread answered.
ListenerOwner ask_and_wait(ListenerCheck& check, std::thread::id* answered_on = nullptr) {
    // The promise carries the answer together with the id of the thread that gave it.
    std::promise<std::pair<ListenerOwner, std::thread::id>> answer;
    auto result = answer.get_future();
    // Capturing the promise by reference holds because result.get() below blocks until set_value
    // has run. A callback that never runs would hang the test there.
    check.ask([&answer](ListenerOwner owner) {
        answer.set_value({owner, std::this_thread::get_id()});
    });
    auto [owner, thread] = result.get();
    if (answered_on)
        *answered_on = thread;
    return owner;
}

TEST(ListenerCheck, ScansTheProcessTableAgainOnlyWhenTheServerOrItsSocketsChanged) {
    auto fake = std::make_shared<FakeTables>();
    auto check = check_over(fake);
    std::thread::id answered_on;
    // The first answer must come from a thread other than the test's own.
    EXPECT_EQ(ask_and_wait(*check, &answered_on), ListenerOwner::Tree);
    EXPECT_NE(answered_on, std::this_thread::get_id()) << "the look ran on the caller's thread";
    // Fifty more asks with the same root and sockets are all expected from memory, so scans stays
    // at 1.
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(ask_and_wait(*check), ListenerOwner::Tree);
    EXPECT_EQ(fake->scans, 1) << "the same server and sockets were looked up again";

    // Each change of what listens, or of the server's process, is looked at once.
    const std::pair<const char*, std::function<void(FakeTables&)>> changes[] = {
        {"another socket",
         [](FakeTables& f) {
             f.sockets = {7, 9};
         }},
        {"a new socket", [](FakeTables& f) { f.sockets = {11}; }},
        {"a respawn", [](FakeTables& f) { f.root = 200; }},
        {"no server", [](FakeTables& f) { f.root = std::nullopt; }},
        {"nothing listening",
         [](FakeTables& f) {
             f.sockets = {};
             f.owner = ListenerOwner::None;
         }},
    };
    // The baseline is one scan, and each change below must add exactly one.
    int scans = fake->scans;
    for (const auto& [what, change] : changes) {
        {
            std::lock_guard lock(fake->lock);
            // The change is made under the fake's lock because the check may be reading the tables
            // on its own thread.
            change(*fake);
        }
        // Two asks follow each change. The first must scan and the second must come from memory,
        // so after "another socket" scans goes from 1 to 2, then to 3 after "a new socket", and so
        // on.
        ask_and_wait(*check);
        ask_and_wait(*check);
        EXPECT_EQ(fake->scans, ++scans) << what;
    }
}

TEST(ListenerCheck, AnOwnerSeenWhileTheSocketsChangedIsNotRemembered) {
    auto fake = std::make_shared<FakeTables>();
    // The first scan reports a stranger on the port.
    fake->owner = ListenerOwner::Foreign;
    // A stranger's socket goes away while the table is scanned, and the server takes the port.
    fake->during_scan = [&fake = *fake] {
        std::lock_guard lock(fake.lock);
        fake.sockets = {8};
        fake.owner = ListenerOwner::Tree;
        fake.during_scan = nullptr;
    };
    auto check = check_over(fake);
    // The first asker still gets the owner that the scan read before the hook ran, Foreign.
    EXPECT_EQ(ask_and_wait(*check), ListenerOwner::Foreign);
    // The socket table differed on the two sides of the first scan ({7}, then {8}), so that answer
    // must not be kept. The second ask scans again and gets Tree, which makes two scans.
    EXPECT_EQ(ask_and_wait(*check), ListenerOwner::Tree);
    EXPECT_EQ(fake->scans, 2);
}

TEST(ListenerCheck, AskersDuringALookGetTheNextOneAndOneThreadLooksAtATime) {
    auto fake = std::make_shared<FakeTables>();
    // The promise holds the first scan inside during_scan until the test has queued the later
    // askers.
    std::promise<void> release_first;
    auto first_may_end = release_first.get_future().share();
    // inside counts the threads in a scan at this moment, and most_inside keeps the peak. One
    // thread at a time means a peak of 1.
    std::atomic<int> inside{0}, most_inside{0};
    fake->during_scan = [&] {
        int now = ++inside;
        most_inside = std::max(most_inside.load(), now);
        // Once release_first is set, the shared future stays ready, so later scans pass straight
        // through.
        first_may_end.wait();
        --inside;
    };
    auto check = check_over(fake);
    std::promise<ListenerOwner> first;
    check->ask([&first](ListenerOwner owner) { first.set_value(owner); });
    // The test waits until the first scan is parked in the hook, so the asks below arrive during a
    // look.
    ASSERT_TRUE(test::wait_until([&] { return inside.load() == 1; }));

    // The server's socket is replaced while the first look runs: the askers from now on must
    // not be answered from that look.
    {
        // The socket changes from {7} to {12} after the first scan has already read Tree as the
        // owner.
        std::lock_guard lock(fake->lock);
        fake->sockets = {12};
        fake->owner = ListenerOwner::Foreign;
    }
    std::vector<std::future<ListenerOwner>> later;
    // All twenty promises exist before any ask, so the vector never reallocates while callbacks
    // hold references to its elements.
    std::vector<std::promise<ListenerOwner>> answers(20);
    for (auto& answer : answers) {
        later.push_back(answer.get_future());
        check->ask([&answer](ListenerOwner owner) { answer.set_value(owner); });
    }
    release_first.set_value();
    // The first asker gets what its own scan read, Tree.
    EXPECT_EQ(first.get_future().get(), ListenerOwner::Tree);
    for (auto& answer : later)
        EXPECT_EQ(answer.get(), ListenerOwner::Foreign);
    EXPECT_EQ(most_inside.load(), 1);
    // One scan serves the first asker, and a single second scan answers all twenty later askers
    // with Foreign.
    EXPECT_EQ(fake->scans, 2) << "twenty askers in one look";
}

TEST(ListenerCheck, WithoutAThreadNothingIsScannedOnTheCallersThreadAndTheNextAskAnswersAll) {
    auto fake = std::make_shared<FakeTables>();
    bool threads = false;
    // The fourth argument starts the check's work. It runs the work on a detached thread and
    // returns true, or refuses and returns false while threads is false.
    auto check = ListenerCheck::create_with(
        {.owner =
             [fake](std::optional<std::uint32_t>) {
                 std::lock_guard lock(fake->lock);
                 ++fake->scans;
                 return fake->owner;
             },
         .sockets = [fake] { return std::vector<std::uint64_t>{7}; }},
        [] { return std::optional<std::uint32_t>(100); },
        [&threads](std::function<void()> work) {
            if (!threads)
                return false;
            std::thread(std::move(work)).detach();
            return true;
        });
    std::promise<ListenerOwner> first;
    check->ask([&first](ListenerOwner owner) { first.set_value(owner); });
    auto answer = first.get_future();
    // With the thread refused, no answer comes within 200 ms, and the caller's thread must not
    // have scanned in its place.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(fake->scans, 0) << "the caller's thread looked";

    threads = true;
    std::promise<ListenerOwner> second;
    // With threads allowed, this ask must also answer the first asker, which is still waiting, so
    // both get Tree.
    check->ask([&second](ListenerOwner owner) { second.set_value(owner); });
    EXPECT_EQ(answer.get(), ListenerOwner::Tree);
    EXPECT_EQ(second.get_future().get(), ListenerOwner::Tree);
}

// A socket of this process listening on a free port of the address; closed at scope end.
class Listener {
public:
    // Both leaves IPV6_V6ONLY off, so an IPv6 wildcard also takes IPv4 connections through mapped
    // addresses. Ipv6Only turns it on.
    enum class Takes { Both, Ipv6Only };
    // When at is 0, the kernel picks a free port. If bind, listen or getsockname fails, port()
    // stays 0, and tests use that as the sign of failure.
    Listener(int family, const char* address, std::uint16_t at = 0, Takes takes = Takes::Both) {
        // SOCK_CLOEXEC closes the descriptor on exec, so processes started with posix_spawn, such
        // as the sleeping stranger, do not hold this socket.
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // only is 1 for Ipv6Only and 0 for Both. It is set explicitly on every IPv6 socket rather
        // than left to the system default.
        int only = takes == Takes::Ipv6Only;
        if (family == AF_INET6)
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        // The zeroed storage fits either family and leaves unset fields, such as the IPv6 scope
        // id, at 0.
        sockaddr_storage storage{};
        socklen_t size;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(at);
            ::inet_pton(AF_INET, address, &in->sin_addr);
            size = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(at);
            ::inet_pton(AF_INET6, address, &in6->sin6_addr);
            size = sizeof *in6;
        }
        // getsockname reuses storage to read back the port the kernel chose.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
            ::listen(m_fd, 1) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
            return;
        m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                         : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    }
    // When socket() failed, m_fd is -1 and close simply fails.
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

TEST(ListenerCheck, TellsTheSupervisedTreeFromAStrangerOnARealSocket) {
    auto self = static_cast<std::uint32_t>(::getpid());
    // root is atomic because the check reads it through the lambda on its own thread while the
    // test changes it.
    std::atomic<std::uint32_t> root{self};
    Listener listener(AF_INET, "127.0.0.1");
    ASSERT_NE(listener.port(), 0);
    // create reads the real system tables. With this process as root, the listener it opened
    // belongs to the tree.
    auto check = ListenerCheck::create("127.0.0.1", listener.port(),
                                       [&root] { return std::optional<std::uint32_t>(root); });
    EXPECT_EQ(ask_and_wait(*check), ListenerOwner::Tree);
    EXPECT_EQ(ask_and_wait(*check), ListenerOwner::Tree);
    // The same socket under another root (a stranger's) is another answer, not the remembered
    // one.
    pid_t stranger = -1;
    char sleep_path[] = "/bin/sleep", seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    // sleep 30 is started as a process that holds no descriptor of the listener.
    ASSERT_EQ(::posix_spawn(&stranger, sleep_path, nullptr, nullptr, argv, environ), 0);
    // Only the root changes, and the socket stays the same. That must still lead to a new look,
    // which reports Foreign.
    root = static_cast<std::uint32_t>(stranger);
    EXPECT_EQ(ask_and_wait(*check), ListenerOwner::Foreign);
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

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
        // Each socket is Tree under this process, and Foreign under the stranger or under no root
        // at all.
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
    // Nor does IPv6's wildcard when it takes IPv6 only, alone or beside the tree's own socket.
    Listener v6_only(AF_INET6, "::", 0, Listener::Takes::Ipv6Only);
    ASSERT_NE(v6_only.port(), 0);
    EXPECT_EQ(listener_owner("127.0.0.1", v6_only.port(), other), ListenerOwner::None);
    // listening_sockets lists nothing for an IPv6-only socket.
    EXPECT_EQ(listening_sockets("127.0.0.1", v6_only.port()), std::vector<std::uint64_t>{});
    Listener tree_socket(AF_INET, "127.0.0.1");
    ASSERT_NE(tree_socket.port(), 0);
    // This socket binds the same port as tree_socket. With V6ONLY set, the IPv6 wildcard does not
    // clash with 127.0.0.1.
    Listener beside(AF_INET6, "::", tree_socket.port(), Listener::Takes::Ipv6Only);
    ASSERT_NE(beside.port(), 0) << "[::] with IPV6_V6ONLY binds beside 127.0.0.1";
    // Only the IPv4 socket is listed, and the tree still owns the port despite the foreign-looking
    // socket beside it.
    EXPECT_EQ(listening_sockets("127.0.0.1", tree_socket.port()).size(), 1u);
    EXPECT_EQ(listener_owner("127.0.0.1", tree_socket.port(), self), ListenerOwner::Tree);

    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

TEST(ListenerOwner, HeldSocketsKeepThePortTakenAfterTheTreeLetGo) {
    auto self = static_cast<std::uint32_t>(::getpid());
    std::uint16_t port = 0;
    HeldSockets held;
    {
        Listener listener(AF_INET, "127.0.0.1");
        port = listener.port();
        ASSERT_NE(port, 0);
        // With no root, there is no tree to hold sockets from, so none are held.
        EXPECT_EQ(hold_listening_sockets("127.0.0.1", port, std::nullopt).count(), 0u);
        // With this process as root, the one listening socket is held, and held lives on past the
        // Listener's scope.
        held = hold_listening_sockets("127.0.0.1", port, self);
        ASSERT_EQ(held.count(), 1u);
    }
    // The tree's own descriptor is gone; the port is still taken, so nobody can bind it.
    EXPECT_EQ(listening_sockets("127.0.0.1", port).size(), 1u);
    // Binding the held port must fail, which leaves port() at 0.
    Listener squatter(AF_INET, "127.0.0.1", port);
    EXPECT_EQ(squatter.port(), 0) << "another socket bound the held port";
    // Assigning an empty HeldSockets releases the held socket. The list empties and the port can
    // be bound again.
    held = HeldSockets{};
    EXPECT_TRUE(listening_sockets("127.0.0.1", port).empty());
    Listener after(AF_INET, "127.0.0.1", port);
    EXPECT_EQ(after.port(), port);
}

TEST(ListenerOwner, TheSocketListStaysTheSameWhileTheSameSocketsListen) {
    std::vector<std::uint64_t> first;
    std::uint16_t port = 0;
    {
        Listener listener(AF_INET, "127.0.0.1");
        port = listener.port();
        ASSERT_NE(port, 0);
        // The ids returned are the same on every call while one socket listens. Another socket
        // gets a different list, and closing the socket empties the list.
        first = listening_sockets("127.0.0.1", port);
        EXPECT_EQ(first.size(), 1u);
        EXPECT_EQ(listening_sockets("127.0.0.1", port), first);
        Listener another(AF_INET, "127.0.0.1");
        auto second = listening_sockets("127.0.0.1", another.port());
        EXPECT_EQ(second.size(), 1u);
        EXPECT_NE(second, first);
    }
    EXPECT_TRUE(listening_sockets("127.0.0.1", port).empty());
}

// A server killed a moment ago keeps its listening socket for a few milliseconds after its
// descriptors are gone. That is the supervised tree ending, not another program: a navigation
// in that moment must not be refused as a foreign one.
TEST(ListenerOwner, AServerJustKilledIsNotTakenForAnotherProgram) {
    // The test is skipped, with the reason given, where a node child cannot be run.
    if (const char* why = test::node_child_unavailable())
        GTEST_SKIP() << why;
    std::string node = test::node_program().string();
    std::string script = test::fake_server_script().string();
    // Each of the eight rounds uses a fresh port and a fresh server.
    for (int round = 0; round < 8; ++round) {
        // The temporary Listener closes at the end of the statement, leaving a port the kernel has
        // just handed out for the server to bind.
        std::uint16_t port = Listener(AF_INET, "127.0.0.1").port();
        ASSERT_NE(port, 0);
        std::string port_text = std::to_string(port), port_flag = "--port";
        char* argv[] = {node.data(), script.data(), port_flag.data(), port_text.data(), nullptr};
        posix_spawn_file_actions_t quiet;
        ::posix_spawn_file_actions_init(&quiet);
        ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        // The server's standard output goes to /dev/null.
        pid_t server = -1;
        int spawned = ::posix_spawn(&server, node.c_str(), &quiet, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0);
        auto tree = static_cast<std::uint32_t>(server);
        // The test waits until the server's socket is seen as the tree's.
        bool up = test::wait_until(
            [&] { return listener_owner("127.0.0.1", port, tree) == ListenerOwner::Tree; });

        ::kill(server, SIGKILL);
        // The owner is asked right after SIGKILL and before waitpid, while the dead server's
        // socket may still be listed. up is checked only after waitpid, so the child is reaped
        // even when the server never came up.
        ListenerOwner owner = settled_listener_owner("127.0.0.1", port, tree);
        ::waitpid(server, nullptr, 0);
        ASSERT_TRUE(up) << "the server never listened on " << port;
        EXPECT_NE(owner, ListenerOwner::Foreign) << "round " << round;
        // Once the child is reaped, nothing listens, so the answer is None even with no root.
        EXPECT_EQ(listener_owner("127.0.0.1", port, std::nullopt), ListenerOwner::None);
    }
}

} // namespace
} // namespace velm
