// Listening sockets with their owners' process ids from the IP helper's TCP tables, matched
// against the root and its descendants in the process table.
#include "core/platform/socket_owner.h"

#include "core/platform/win_process_table.h"

#include <winsock2.h>

#include <algorithm>
#include <cstring>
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

} // namespace

ListenerOwner listener_owner(std::string_view ipv4_address, std::uint16_t port,
                             std::optional<std::uint32_t> root_pid) {
    IN_ADDR v4{};
    if (InetPtonA(AF_INET, std::string(ipv4_address).c_str(), &v4) != 1)
        return ListenerOwner::Foreign;
    const u_short wanted_port = htons(port);
    IN6_ADDR mapped{};
    mapped.s6_addr[10] = mapped.s6_addr[11] = 0xFF;
    std::memcpy(&mapped.s6_addr[12], &v4, 4);
    const IN6_ADDR any6{};

    // Every socket that would take a connection: bound to the address or to the wildcard, in
    // IPv4 and in IPv6 (a dual-stack wildcard socket takes IPv4 too).
    std::unordered_set<DWORD> owners;
    std::size_t listeners = 0;
    auto v4_table = listener_table(AF_INET);
    if (!v4_table.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4_table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (static_cast<u_short>(row.dwLocalPort) == wanted_port &&
                (row.dwLocalAddr == v4.s_addr || row.dwLocalAddr == INADDR_ANY)) {
                ++listeners;
                owners.insert(row.dwOwningPid);
            }
        }
    }
    auto v6_table = listener_table(AF_INET6);
    if (!v6_table.empty()) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6_table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const auto& row = rows->table[i];
            if (static_cast<u_short>(row.dwLocalPort) == wanted_port &&
                (std::memcmp(row.ucLocalAddr, &mapped, 16) == 0 ||
                 std::memcmp(row.ucLocalAddr, &any6, 16) == 0)) {
                ++listeners;
                owners.insert(row.dwOwningPid);
            }
        }
    }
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

} // namespace velm
