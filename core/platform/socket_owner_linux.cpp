// Listening sockets from /proc/net/tcp and tcp6 (and, for IPv6's wildcard address, whether they
// take IPv4 at all from sock_diag), matched by inode against the descriptors of a process tree in
// /proc/<pid>/fd.
#include "core/platform/socket_owner.h"

#include "core/platform/proc_tree.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

namespace velm {

namespace {

constexpr unsigned k_listen_state = 0x0A;

// The inodes of listening sockets whose local address is one of the given ones (each as the
// kernel prints it: 32-bit words of the address in memory order, in hexadecimal) and whose port
// is the given one.
void collect_listeners(const char* table, const std::unordered_set<std::string>& addresses,
                       std::uint16_t port, std::unordered_set<unsigned long>& inodes) {
    // Opened with glibc's "e" mode flag, so the stream's descriptor is close-on-exec and no child
    // the shell starts inherits it. A table that cannot be opened adds nothing.
    FILE* file = std::fopen(table, "re");
    if (!file)
        return;
    char line[512];
    // The heading line.
    if (!std::fgets(line, sizeof line, file)) {
        std::fclose(file);
        return;
    }
    while (std::fgets(line, sizeof line, file)) {
        char local[33] = {};
        unsigned local_port = 0, state = 0;
        unsigned long inode = 0;
        // Each row has the slot number, the local address and port, the remote address and port,
        // the state, the queue sizes, the timer, the retransmit count, the uid, the timeout and
        // the inode. Only the local address, the local port, the state and the inode are stored. A
        // row that does not yield all four is skipped. The port is printed in hexadecimal in host
        // order, so it compares directly with `port`.
        if (std::sscanf(
                line,
                " %*u: %32[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*u %*u %lu",
                local, &local_port, &state, &inode) != 4)
            continue;
        // The address must match as an exact string. The kernel prints uppercase hexadecimal, and
        // hex_words does too, so case never splits a match.
        if (state == k_listen_state && local_port == port && addresses.count(local))
            inodes.insert(inode);
    }
    std::fclose(file);
}

std::string hex_words(const void* address, std::size_t size) {
    std::string text;
    char word_text[9];
    for (std::size_t at = 0; at < size; at += 4) {
        std::uint32_t word;
        std::memcpy(&word, static_cast<const char*>(address) + at, 4);
        std::snprintf(word_text, sizeof word_text, "%08" PRIX32, word);
        text += word_text;
    }
    return text;
}

// Every socket inode that a descriptor of the process refers to.
void socket_inodes_of(int pid, std::unordered_set<unsigned long>& found,
                      const std::unordered_set<unsigned long>& wanted) {
    // A process that has exited, or whose descriptors this process may not read, contributes
    // nothing. The caller then cannot count that socket as the tree's.
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    char target[64];
    while (dirent* item = ::readdir(dir)) {
        if (item->d_name[0] == '.')
            continue;
        std::string link = folder + "/" + item->d_name;
        // readlink writes no terminator, so one byte is kept free for the one added below. A
        // socket link reads "socket:[inode]", which fits in the buffer.
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && wanted.count(inode))
            found.insert(inode);
    }
    ::closedir(dir);
}

// The inodes of the IPv6 sockets listening on the port that take no IPv4 connection
// (IPV6_V6ONLY), which /proc/net/tcp6 does not show; nothing when the kernel cannot be asked.
std::optional<std::unordered_set<unsigned long>> ipv6_only_listeners(std::uint16_t port) {
    // A sock_diag netlink socket is used because /proc/net/tcp6 has no column for IPV6_V6ONLY.
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    // The kernel answers a dump at once; the bound only keeps a broken answer from hanging.
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The header and the request are sent as one contiguous message. Zero-initialising leaves the
    // socket id empty, so the kernel dumps every listening IPv6 TCP socket, and the port is
    // filtered on the answers.
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET6;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    // idiag_states is a bit mask indexed by state number, so this selects listening sockets only.
    ask.request.idiag_states = 1u << k_listen_state;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof ask)) {
        ::close(fd);
        return std::nullopt;
    }
    std::unordered_set<unsigned long> only;
    // The buffer is aligned so that the nlmsghdr casts over it are valid.
    alignas(nlmsghdr) char buffer[32 * 1024];
    // A dump may arrive over several datagrams, so receiving continues until NLMSG_DONE. A timeout
    // or error gives nullopt, and the caller then counts every wildcard listener.
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(fd);
            return std::nullopt;
        }
        auto size = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, size);
             header = NLMSG_NEXT(header, size)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                ::close(fd);
                return only;
            }
            // On an error message or one too short for inet_diag_msg, the whole answer is
            // discarded rather than half-used.
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                ::close(fd);
                return std::nullopt;
            }
            auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
            // idiag_sport is in network byte order.
            if (ntohs(socket->id.idiag_sport) != port)
                continue;
            // The attributes follow the fixed inet_diag_msg, and `length` is what remains of this
            // message. A socket without a nonzero INET_DIAG_SKV6ONLY attribute is not added, so it
            // counts as taking IPv4.
            auto length = static_cast<unsigned>(header->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            for (auto* attribute = reinterpret_cast<rtattr*>(socket + 1); RTA_OK(attribute, length);
                 attribute = RTA_NEXT(attribute, length)) {
                if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1 &&
                    *static_cast<std::uint8_t*>(RTA_DATA(attribute)))
                    only.insert(socket->idiag_inode);
            }
        }
    }
}

// The inodes of the sockets that would accept a connection to the address and port; nothing
// for an address that is not IPv4. IPv6's wildcard counts unless it takes IPv6 only; when that
// cannot be learnt, it counts.
std::optional<std::unordered_set<unsigned long>> listener_inodes(std::string_view ipv4_address,
                                                                 std::uint16_t port) {
    // Anything but a dotted IPv4 address gives nullopt. listener_owner then reports Foreign,
    // listening_sockets returns an empty list, and hold_listening_sockets holds nothing.
    in_addr v4{};
    if (::inet_pton(AF_INET, std::string(ipv4_address).c_str(), &v4) != 1)
        return std::nullopt;
    in_addr any4{};
    in6_addr mapped{}, any6{};
    // `mapped` is ::ffff:a.b.c.d, the form in which an IPv6 socket bound to the IPv4 address
    // appears in tcp6. any4 and any6 stay all-zero, which are the wildcard addresses.
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.s6_addr[12], &v4, 4);

    std::unordered_set<unsigned long> listeners;
    collect_listeners("/proc/net/tcp", {hex_words(&v4, 4), hex_words(&any4, 4)}, port, listeners);
    collect_listeners("/proc/net/tcp6", {hex_words(&mapped, 16)}, port, listeners);
    std::unordered_set<unsigned long> wildcard6;
    // Wildcard IPv6 listeners are gathered apart from the rest because only they depend on
    // IPV6_V6ONLY.
    collect_listeners("/proc/net/tcp6", {hex_words(&any6, 16)}, port, wildcard6);
    if (!wildcard6.empty()) {
        // The kernel is asked only when such a listener exists. If it cannot answer, `only` is
        // empty-handed (nullopt) and every wildcard listener is kept.
        auto only = ipv6_only_listeners(port);
        for (unsigned long inode : wildcard6) {
            if (!only || !only->count(inode))
                listeners.insert(inode);
        }
    }
    return listeners;
}

} // namespace

ListenerOwner listener_owner(std::string_view ipv4_address, std::uint16_t port,
                             std::optional<std::uint32_t> root_pid) {
    auto found = listener_inodes(ipv4_address, port);
    if (!found)
        return ListenerOwner::Foreign;
    const std::unordered_set<unsigned long>& listeners = *found;
    if (listeners.empty())
        return ListenerOwner::None;
    // Listeners exist, but with no process to match them against none can be shown to be the
    // tree's.
    if (!root_pid || *root_pid == 0)
        return ListenerOwner::Foreign;

    int root = static_cast<int>(*root_pid);
    auto table = proc::scan();
    // The roots are root_pid plus every process whose session or process group id equals it.
    // proc::with_descendants then adds the children of all of them.
    std::vector<int> roots{root};
    for (const auto& entry : table) {
        if (entry.session == root || entry.group == root)
            roots.push_back(entry.pid);
    }
    std::unordered_set<unsigned long> owned;
    for (const auto& entry : proc::with_descendants(table, roots)) {
        socket_inodes_of(entry.pid, owned, listeners);
        // `owned` only ever receives inodes from `listeners`, so equal sizes mean every listener
        // was found. The scan stops at the first process that completes the set.
        if (owned.size() == listeners.size())
            return ListenerOwner::Tree;
    }
    return ListenerOwner::Foreign;
}

HeldSockets::~HeldSockets() {
    release();
}

// The source is left with no handles, so its destructor closes nothing that this object now owns.
HeldSockets::HeldSockets(HeldSockets&& other) noexcept
    : m_handles(std::exchange(other.m_handles, {})) {}

HeldSockets& HeldSockets::operator=(HeldSockets&& other) noexcept {
    if (this != &other) {
        // The self-move check keeps release() from closing the very descriptors about to be kept.
        release();
        m_handles = std::exchange(other.m_handles, {});
    }
    return *this;
}

void HeldSockets::drain(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    if (m_handles.empty())
        return;
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<pollfd> polls;
    for (int fd : m_handles)
        polls.push_back({fd, POLLIN, 0});
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        // Each wait lasts the shorter of `quiet` and what remains of `limit`. Example: quiet 200
        // ms, limit 1000 ms, with connections every 100 ms. Every wait is cut short by a
        // connection, and the loop ends at 1000 ms. If nothing arrives, poll returns 0 after 200
        // ms and draining stops.
        int ready =
            ::poll(polls.data(), polls.size(), static_cast<int>(std::min(quiet, left).count()));
        // A signal interrupting poll is not quiet, so the wait starts over with the time still
        // left.
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return; // quiet for that long, or the sockets cannot be watched
        for (auto& entry : polls) {
            if (!(entry.revents & POLLIN))
                continue;
            for (;;) {
                // Accepting repeats until accept4 fails, which empties the backlog that one
                // readiness signalled.
                int connection =
                    ::accept4(entry.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (connection < 0)
                    break;
                // A reset, not an orderly close: the sender learns at once that nobody answers.
                linger reset{1, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                ::close(connection);
            }
        }
    }
}

void HeldSockets::release() {
    for (int fd : m_handles)
        ::close(fd);
    // Clearing the handles makes a second release, as from the destructor after a move-assignment,
    // close nothing twice.
    m_handles.clear();
}

HeldSockets hold_listening_sockets(std::string_view ipv4_address, std::uint16_t port,
                                   std::optional<std::uint32_t> root_pid) {
    HeldSockets held;
    auto found = listener_inodes(ipv4_address, port);
    if (!found || found->empty() || !root_pid || *root_pid == 0)
        return held;
    // Each inode is erased once its descriptor is held. A socket shared by several processes is
    // therefore duplicated once, and once `wanted` is empty the remaining entries are skipped.
    std::unordered_set<unsigned long> wanted = *found;
    int root = static_cast<int>(*root_pid);
    auto table = proc::scan();
    std::vector<int> roots{root};
    for (const auto& entry : table) {
        if (entry.session == root || entry.group == root)
            roots.push_back(entry.pid);
    }
    for (const auto& entry : proc::with_descendants(table, roots)) {
        std::string folder = "/proc/" + std::to_string(entry.pid) + "/fd";
        DIR* dir = ::opendir(folder.c_str());
        if (!dir)
            continue;
        int pidfd = -1;
        char target[64];
        while (dirent* item = ::readdir(dir)) {
            if (item->d_name[0] == '.' || wanted.empty())
                continue;
            std::string link = folder + "/" + item->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1 || !wanted.count(inode))
                continue;
            // A pidfd is opened only for a process that has a wanted socket, and at most once per
            // process.
            if (pidfd < 0)
                pidfd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
            // When the pidfd cannot be opened (no such call, or not permitted), the rest of this
            // process's descriptors are left.
            if (pidfd < 0)
                break;
            int fd =
                static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(item->d_name), 0));
            struct stat status {};
            // The number may have been reused since it was read: only that socket counts.
            if (fd >= 0 && ::fstat(fd, &status) == 0 && status.st_ino == inode) {
                held.m_handles.push_back(fd);
                wanted.erase(inode);
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        if (pidfd >= 0)
            ::close(pidfd);
        ::closedir(dir);
    }
    return held;
}

std::vector<std::uint64_t> listening_sockets(std::string_view ipv4_address, std::uint16_t port) {
    std::vector<std::uint64_t> ids;
    if (auto found = listener_inodes(ipv4_address, port))
        ids.assign(found->begin(), found->end());
    // The set is unordered, so sorting makes equal sets give equal vectors. An address that cannot
    // be parsed gives an empty list.
    std::sort(ids.begin(), ids.end());
    return ids;
}

} // namespace velm
