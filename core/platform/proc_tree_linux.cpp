// /proc/<pid>/stat reading; shared by the kill-on-close guard and the shell's own fallback kill.
#include "core/platform/proc_tree.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace velm::proc {

namespace {

// Reads /proc/<pid>/stat with one read. After the command name come state, parent, process group
// and session, in that order. Yields nothing when the process has vanished, the read is empty, or
// parsing fails.
std::optional<ProcessEntry> read_entry(int pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // One byte short of the buffer, to leave room for the terminator written below.
    char buffer[1024];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0)
        return std::nullopt;
    buffer[n] = '\0';
    // The command name sits in parentheses and may itself hold spaces and parentheses.
    char* close_paren = std::strrchr(buffer, ')');
    if (!close_paren)
        return std::nullopt;
    // The '?' state is only a placeholder until sscanf fills all four fields.
    ProcessEntry entry{pid, 0, 0, 0, '?'};
    if (std::sscanf(close_paren + 1, " %c %d %d %d", &entry.state, &entry.parent, &entry.group,
                    &entry.session) != 4)
        return std::nullopt;
    return entry;
}

} // namespace

// When /proc cannot be opened, the table comes back empty.
std::vector<ProcessEntry> scan() {
    std::vector<ProcessEntry> table;
    DIR* dir = ::opendir("/proc");
    if (!dir)
        return table;
    while (dirent* item = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(item->d_name, &end, 10);
        // Names such as "self" parse to 0 and are skipped; the *end test rejects mixed names such
        // as "12ab".
        if (pid <= 0 || *end != '\0')
            continue;
        if (auto entry = read_entry(static_cast<int>(pid)))
            table.push_back(*entry);
    }
    ::closedir(dir);
    return table;
}

// Depth-first walk with an explicit stack, using a parent-to-children index. Roots missing from
// the table are skipped. The seen set keeps each pid once, even when a root is listed twice or
// descends from another root. Example: roots {10}, with 11 a child of 10 and 12 a child of 11,
// gives 10, 11, 12.
std::vector<ProcessEntry> with_descendants(const std::vector<ProcessEntry>& table,
                                           const std::vector<int>& roots) {
    // These pointers point into table, which outlives this call; found holds copies.
    std::unordered_multimap<int, const ProcessEntry*> children;
    std::unordered_map<int, const ProcessEntry*> by_pid;
    for (const auto& entry : table) {
        children.emplace(entry.parent, &entry);
        by_pid.emplace(entry.pid, &entry);
    }
    std::vector<ProcessEntry> found;
    std::unordered_set<int> seen;
    std::vector<int> pending;
    for (int root : roots) {
        auto it = by_pid.find(root);
        if (it != by_pid.end() && seen.insert(root).second) {
            found.push_back(*it->second);
            pending.push_back(root);
        }
    }
    while (!pending.empty()) {
        int pid = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it) {
            if (seen.insert(it->second->pid).second) {
                found.push_back(*it->second);
                pending.push_back(it->second->pid);
            }
        }
    }
    return found;
}

bool alive(int pid) {
    auto entry = read_entry(pid);
    // A missing entry counts as not alive, as do states 'Z' and 'X'.
    return entry && entry->state != 'Z' && entry->state != 'X';
}

bool environment_holds(int pid, std::string_view entry) {
    // An environment is small; one that is not is no child of ours, so a bounded read will do.
    constexpr std::size_t k_limit = 1 << 20;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() >= k_limit)
            break;
    }
    ::close(fd);
    // Environment entries are separated by NUL bytes. Framing the entry with NULs, and putting a
    // NUL before the text, matches whole entries only: "A=1" does not match "XA=1" or "A=12", yet
    // it still matches the first entry.
    std::string needle;
    needle.reserve(entry.size() + 2);
    needle += '\0';
    needle += entry;
    needle += '\0';
    text.insert(text.begin(), '\0');
    return text.find(needle) != std::string::npos;
}

} // namespace velm::proc
