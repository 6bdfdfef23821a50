// A snapshot of the process table through the tool-help functions.
#include "core/platform/win_process_table.h"

#include <unordered_set>
#include <utility>

#include <tlhelp32.h>

namespace velm::win {

std::optional<ULONGLONG> created_at(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user))
        return std::nullopt;
    // The two halves become one count of 100-nanosecond intervals, so creation times compare as
    // plain integers.
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::vector<TreeMember> descendants(DWORD root, ULONGLONG root_created, DWORD access) {
    std::vector<TreeMember> found;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return found;
    // The snapshot is copied once, so each parent's search walks this vector instead of the
    // snapshot.
    std::vector<std::pair<DWORD, DWORD>> table; // id, parent id
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        table.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);

    // seen starts with root, so a cycle of parent ids never takes root or any process twice; id 0
    // is never taken.
    std::unordered_set<DWORD> seen{root};
    std::vector<std::pair<DWORD, ULONGLONG>> parents{{root, root_created}};
    while (!parents.empty()) {
        // A stack gives a depth-first walk, so found is not in tree order.
        auto [parent, parent_created] = parents.back();
        parents.pop_back();
        for (auto [pid, parent_id] : table) {
            if (parent_id != parent || pid == 0 || !seen.insert(pid).second)
                continue;
            // Limited query access is added for GetProcessTimes; a process that cannot be opened
            // is skipped along with everything below it.
            Handle process(OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            auto created = process ? created_at(process.get()) : std::nullopt;
            // An equal creation time still counts as a child.
            if (!created || *created < parent_created)
                continue;
            parents.emplace_back(pid, *created);
            found.push_back({pid, std::move(process)});
        }
    }
    return found;
}

} // namespace velm::win
