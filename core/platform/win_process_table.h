// The process table of Windows, walked by parent ids. Included by *_win.cpp files only.
#pragma once

#include "core/platform/win_handle.h"

#include <optional>
#include <vector>
#include <windows.h>

namespace velm::win {

// When the process started, as a FILETIME number; nothing when the handle cannot tell.
std::optional<ULONGLONG> created_at(HANDLE process);

struct TreeMember {
    DWORD pid;
    Handle process; // keeps the id from going to another process while it is held
};

// The descendants of root in one snapshot of the process table, each opened with access. A
// parent id is only a number that outlives its process, so a process counts as a child only
// when it started after its parent: a stranger that got a dead parent's id is never taken.
std::vector<TreeMember> descendants(DWORD root, ULONGLONG root_created, DWORD access);

} // namespace velm::win
