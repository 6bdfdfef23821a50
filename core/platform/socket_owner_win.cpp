// Listening sockets with their owners' process ids from the IP helper's TCP tables, matched
// against the root and its descendants in the process table.
#include "core/platform/socket_owner.h"

#include "core/platform/win_process_table.h"

#include <winsock2.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>
#include <ws2tcpip.h>

#include <iphlpapi.h>

namespace velm {

namespace {

// The whole table of one address family, grown until it fits.
std::vector<char> listener_table(ULONG family) {
    std::vector<char> table(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = static_cast<DWORD>(table.size());
        DWORD result = GetExtendedTcpTable(table.data(), &size, FALSE, family,
                                           TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (result == NO_ERROR)
            return table;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            break;
        table.resize(size + 4096); // room for sockets opened meanwhile
    }
    return {};
}

// The owner of every socket that would take a connection to the address and port: bound to
// the address or to the wildcard, in IPv4 and in IPv6 (a dual-stack wildcard socket takes IPv4
// too); one entry per socket. Nothing for an address that is not IPv4.
std::optional<std::vector<DWORD>> listener_owners(std::string_view ipv4_address,
                                                  std::uint16_t port) {
    IN_ADDR v4{};
    if (InetPtonA(AF_INET, std::string(ipv4_address).c_str(), &v4) != 1)
        return std::nullopt;
    const u_short wanted_port = htons(port);
    IN6_ADDR mapped{};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.s6_addr[12], &v4, 4);
    const IN6_ADDR any6{};

    std::vector<DWORD> owners;
    auto v4_table = listener_table(AF_INET);
    if (!v4_table.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4_table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (static_cast<u_short>(row.dwLocalPort) == wanted_port &&
                (row.dwLocalAddr == v4.s_addr || row.dwLocalAddr == INADDR_ANY))
                owners.push_back(row.dwOwningPid);
        }
    }
    auto v6_table = listener_table(AF_INET6);
    if (!v6_table.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6_table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (static_cast<u_short>(row.dwLocalPort) == wanted_port &&
                (std::memcmp(row.ucLocalAddr, &mapped, 16) == 0 ||
                 std::memcmp(row.ucLocalAddr, &any6, 16) == 0))
                owners.push_back(row.dwOwningPid);
        }
    }
    return owners;
}

} // namespace

ListenerOwner listener_owner(std::string_view ipv4_address, std::uint16_t port,
                             std::optional<std::uint32_t> root_pid) {
    auto found = listener_owners(ipv4_address, port);
    if (!found)
        return ListenerOwner::Foreign;
    std::unordered_set<DWORD> owners(found->begin(), found->end());
    const std::size_t listeners = found->size();
    if (listeners == 0)
        return ListenerOwner::None;
    if (!root_pid || *root_pid == 0)
        return ListenerOwner::Foreign;

    DWORD root = static_cast<DWORD>(*root_pid);
    owners.erase(root);
    if (owners.empty())
        return ListenerOwner::Tree;
    win::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, root));
    auto created = process ? win::created_at(process.get()) : std::nullopt;
    if (!created)
        return ListenerOwner::Foreign;
    for (const auto& member : win::descendants(root, *created, 0))
        owners.erase(member.pid);
    return owners.empty() ? ListenerOwner::Tree : ListenerOwner::Foreign;
}

std::vector<std::uint64_t> listening_sockets(std::string_view ipv4_address, std::uint16_t port) {
    std::vector<std::uint64_t> ids;
    if (auto found = listener_owners(ipv4_address, port))
        ids.assign(found->begin(), found->end());
    std::sort(ids.begin(), ids.end());
    return ids;
}

HeldSockets::~HeldSockets() = default;
HeldSockets::HeldSockets(HeldSockets&& other) noexcept : m_handles(std::move(other.m_handles)) {}
HeldSockets& HeldSockets::operator=(HeldSockets&& other) noexcept {
    m_handles = std::move(other.m_handles);
    return *this;
}
void HeldSockets::drain(std::chrono::milliseconds, std::chrono::milliseconds) {}
void HeldSockets::release() {
    m_handles.clear();
}

// Not done on Windows yet (it would take WSADuplicateSocket in the server): nothing is held.
HeldSockets hold_listening_sockets(std::string_view, std::uint16_t, std::optional<std::uint32_t>) {
    return {};
}

} // namespace velm
