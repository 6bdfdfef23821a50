// The admin windows' gate to the local server's origin: which addresses it covers, when it opens
// and closes, and what the windows and pages hear.
#include "core/server/server_gate.h"
#include "core/server/supervisor.h"

#include <arpa/inet.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velm {
namespace {

TEST(ServerGate, CoversTheLocalServersOriginOnly) {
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

struct Recorded : EventSink {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> events;
    void emit(std::string_view event, const std::string& payload) override {
        std::lock_guard guard(lock);
        events.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, std::string>> taken() {
        std::lock_guard guard(lock);
        return std::exchange(events, {});
    }
};

// What listens, as the check reads it; scans counted, and a hook inside a scan.
struct Port {
    std::mutex lock;
    ListenerOwner owner = ListenerOwner::None;
    std::vector<std::uint64_t> sockets{};
    int scans = 0;
    std::function<void()> during_scan;
};

struct Fixture {
    std::shared_ptr<Port> port = std::make_shared<Port>();
    std::shared_ptr<Recorded> events = std::make_shared<Recorded>();
    std::shared_ptr<ListenerCheck> check;
    std::shared_ptr<ServerGate> gate;
    std::mutex lock;
    std::vector<std::optional<GateClosed>> changes;

    explicit Fixture(ServerGate::Hold hold = {},
                     std::chrono::milliseconds release_wait = ServerGate::k_release_wait) {
        auto p = port;
        check = ListenerCheck::create_with({.owner =
                                                [p](std::optional<std::uint32_t>) {
                                                    std::function<void()> during;
                                                    ListenerOwner owner;
                                                    {
                                                        std::lock_guard guard(p->lock);
                                                        ++p->scans;
                                                        owner = p->owner;
                                                        during =
                                                            std::exchange(p->during_scan, nullptr);
                                                    }
                                                    if (during)
                                                        during();
                                                    return owner;
                                                },
                                            .sockets =
                                                [p] {
                                                    std::lock_guard guard(p->lock);
                                                    return p->sockets;
                                                }},
                                           [] { return std::optional<std::uint32_t>(100); });
        gate = ServerGate::create(check, events, std::move(hold), release_wait);
        gate->set_watcher([this](std::optional<GateClosed> change) {
            std::lock_guard guard(lock);
            changes.push_back(change);
        });
    }

    void listen(ListenerOwner owner, std::uint64_t socket) {
        std::lock_guard guard(port->lock);
        port->owner = owner;
        port->sockets = {socket};
    }

    bool admit() {
        std::promise<bool> answer;
        gate->admit([&answer](bool allowed) { answer.set_value(allowed); });
        return answer.get_future().get();
    }

    std::vector<std::optional<GateClosed>> taken_changes() {
        std::lock_guard guard(lock);
        return std::exchange(changes, {});
    }

    // recheck() answers on the check's thread, in order: wait for an answer asked after it.
    void recheck() {
        gate->recheck();
        std::promise<void> after;
        check->ask([&after](ListenerOwner) { after.set_value(); });
        after.get_future().wait();
    }
};

TEST(ServerGate, OpensOnlyForTheServersTreeAndThenAdmitsWithoutLooking) {
    Fixture f;
    EXPECT_FALSE(f.gate->is_open());

    // Nothing listening, then a stranger: refused, and the page hears why.
    EXPECT_FALSE(f.admit());
    f.listen(ListenerOwner::Foreign, 5);
    EXPECT_FALSE(f.admit());
    EXPECT_FALSE(f.gate->is_open());
    using Events = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(f.events->taken(), (Events{{"shell://handover-refused", "\"gone\""},
                                         {"shell://handover-refused", "\"foreign\""}}));
    EXPECT_TRUE(f.taken_changes().empty()) << "a closed gate did not change";

    f.listen(ListenerOwner::Tree, 6);
    EXPECT_TRUE(f.admit());
    EXPECT_TRUE(f.gate->is_open());
    EXPECT_EQ(f.taken_changes(), (std::vector<std::optional<GateClosed>>{std::nullopt}));

    // Open: every document is admitted at once on the asking thread, with no look at all.
    int scans = f.port->scans;
    for (int i = 0; i < 100; ++i) {
        std::thread::id answered_on;
        f.gate->admit([&answered_on](bool allowed) {
            EXPECT_TRUE(allowed);
            answered_on = std::this_thread::get_id();
        });
        EXPECT_EQ(answered_on, std::this_thread::get_id());
    }
    EXPECT_EQ(f.port->scans, scans);
}

TEST(ServerGate, ClosesTheMomentTheSupervisorReportsAnythingButRunning) {
    for (const char* status : {"backoff", "stopped", "starting"}) {
        Fixture f;
        f.listen(ListenerOwner::Tree, 6);
        ASSERT_TRUE(f.admit());
        f.taken_changes();
        f.gate->note_server_status("running");
        EXPECT_TRUE(f.gate->is_open()) << status;
        f.gate->note_server_status(status);
        EXPECT_FALSE(f.gate->is_open()) << status;
        EXPECT_EQ(f.taken_changes(),
                  (std::vector<std::optional<GateClosed>>{GateClosed::ServerEnded}))
            << status;
        // Told once: a closed gate has nothing more to take away.
        f.gate->note_server_status(status);
        EXPECT_TRUE(f.taken_changes().empty()) << status;
    }
}

TEST(ServerGate, AnAnswerLookedUpBeforeTheServerEndedOpensNothing) {
    Fixture f;
    f.listen(ListenerOwner::Tree, 6);
    // The server ends while its socket is being looked up, and a stranger takes the port.
    f.port->during_scan = [&f] {
        f.gate->note_server_status("backoff");
        f.listen(ListenerOwner::Foreign, 9);
    };
    EXPECT_FALSE(f.admit());
    EXPECT_FALSE(f.gate->is_open());
    EXPECT_TRUE(f.taken_changes().empty());
}

TEST(ServerGate, TheStatusTeeClosesTheGateBeforeAnyWindowHearsTheStatus) {
    Fixture f;
    f.listen(ListenerOwner::Tree, 6);
    ASSERT_TRUE(f.admit());
    struct Witness : EventSink {
        std::shared_ptr<ServerGate> gate;
        std::vector<bool> open_when_heard;
        void emit(std::string_view, const std::string&) override {
            open_when_heard.push_back(gate->is_open());
        }
    };
    auto witness = std::make_shared<Witness>();
    witness->gate = f.gate;
    auto tee = f.gate->hearing_status(witness);
    tee->emit(k_server_status_event, "\"running\"");
    tee->emit("shell://other", "\"backoff\"");
    tee->emit(k_server_status_event, "\"backoff\"");
    EXPECT_EQ(witness->open_when_heard, (std::vector<bool>{true, true, false}));
}

TEST(ServerGate, ALookWithoutARequestClosesOnAStrangerAndAnnouncesTheServerBackOnce) {
    Fixture f;
    f.listen(ListenerOwner::Tree, 6);
    ASSERT_TRUE(f.admit());
    f.taken_changes();
    f.events->taken();

    f.recheck();
    EXPECT_TRUE(f.gate->is_open());
    // The server's socket gives way to a stranger's.
    f.listen(ListenerOwner::Foreign, 8);
    f.recheck();
    f.recheck();
    EXPECT_FALSE(f.gate->is_open());
    EXPECT_EQ(f.taken_changes(), (std::vector<std::optional<GateClosed>>{GateClosed::Foreign}));
    using Events = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(f.events->taken(), (Events{{"shell://server-port", "\"foreign\""},
                                         {"shell://server-port", "\"foreign\""}}));

    // The server back on its port: the pages hear it, and the gate stays closed until a
    // document is asked for.
    f.listen(ListenerOwner::Tree, 10);
    f.recheck();
    f.recheck();
    EXPECT_EQ(f.events->taken(), (Events{{"shell://server-port", "\"server\""}}));
    EXPECT_FALSE(f.gate->is_open());
}

// A listening socket of this process on a free loopback port.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        socklen_t size = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
        port = ntohs(address.sin_port);
    }
    ServerGate::Hold hold() const {
        auto self = static_cast<std::uint32_t>(::getpid());
        return [port = port, self] { return hold_listening_sockets("127.0.0.1", port, self); };
    }
    // The server ends: its own descriptor goes first, as the kernel closes it before anyone
    // can hear of the exit.
    void end() { ::close(std::exchange(fd, -1)); }
    ~Listener() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The port is the server's until the windows have left the origin: a close lets go of the
// server's listening socket only then, so no stranger can bind it in between.
TEST(ServerGate, TheServersPortIsHeldUntilTheWindowsHaveLeftTheOrigin) {
    Listener server;
    Fixture f(server.hold());
    f.listen(ListenerOwner::Tree, 6);
    ASSERT_TRUE(f.admit());
    server.end();
    auto closing = std::async(std::launch::async, [&f] { f.gate->note_server_status("backoff"); });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the close did not wait for the windows";
    EXPECT_FALSE(f.gate->is_open());
    EXPECT_EQ(listening_sockets("127.0.0.1", server.port).size(), 1u)
        << "the port was let go too soon";
    f.gate->windows_closed();
    closing.get();
    EXPECT_TRUE(listening_sockets("127.0.0.1", server.port).empty());
}

// A window that does not leave (a web process that hangs) must neither let the port go after a
// time nor keep the supervisor's thread: the close goes on, the port stays held until the
// windows have left, and looks at the port meanwhile take the shell's own hold for no stranger.
TEST(ServerGate, WindowsThatDoNotLeaveInTimeKeepThePortHeldButNotTheClosingThread) {
    Listener server;
    Fixture f(server.hold(), std::chrono::milliseconds(100));
    f.listen(ListenerOwner::Tree, 6);
    ASSERT_TRUE(f.admit());
    server.end();
    auto closing = std::async(std::launch::async, [&f] { f.gate->note_server_status("backoff"); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(listening_sockets("127.0.0.1", server.port).size(), 1u)
        << "the port was let go on a time";
    f.events->taken();
    f.listen(ListenerOwner::Foreign, 7);
    f.recheck();
    EXPECT_TRUE(f.events->taken().empty()) << "the shell's own hold was taken for a stranger's";
    f.gate->windows_closed();
    EXPECT_TRUE(listening_sockets("127.0.0.1", server.port).empty());
}

// Without a watcher no window can show the origin: nothing to wait for.
TEST(ServerGate, ACloseThatNoWindowHearsDoesNotWait) {
    Listener server;
    Fixture f(server.hold());
    f.listen(ListenerOwner::Tree, 6);
    ASSERT_TRUE(f.admit());
    f.gate->set_watcher({});
    server.end();
    auto closing = std::async(std::launch::async, [&f] { f.gate->note_server_status("stopped"); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_TRUE(listening_sockets("127.0.0.1", server.port).empty());
}

// Without the host's filter the pages hear so at every look, whoever holds the port.
TEST(ServerGate, APortGuardedWithoutTheFilterIsSaidAtEveryLook) {
    using Events = std::vector<std::pair<std::string, std::string>>;
    Fixture f;
    f.listen(ListenerOwner::None, 6);
    f.recheck();
    EXPECT_TRUE(f.events->taken().empty());
    f.gate->run_unfiltered();
    f.recheck();
    f.recheck();
    EXPECT_EQ(f.events->taken(), (Events{{"shell://server-port", "\"unfiltered\""},
                                         {"shell://server-port", "\"unfiltered\""}}));
}

} // namespace
} // namespace velm
