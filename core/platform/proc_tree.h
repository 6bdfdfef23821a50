// The system's process table as /proc shows it, for finding and ending a process tree.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velm::proc {

struct ProcessEntry {
    int pid;
    int parent;
    int group;
    int session;
    char state; // 'Z' for a zombie, which still needs its parent to reap it
};

// Every process /proc lists now; entries that vanish while being read are left out.
std::vector<ProcessEntry> scan();

// The given roots (those still listed) and every process descending from them.
std::vector<ProcessEntry> with_descendants(const std::vector<ProcessEntry>& table,
                                           const std::vector<int>& roots);

// Whether the process exists and has not ended (a zombie counts as ended).
bool alive(int pid);

// Whether the process's environment holds the entry ("NAME=value") exactly; false where it
// cannot be read (another user's process, one that has ended).
bool environment_holds(int pid, std::string_view entry);

} // namespace velm::proc
