// MoveFileExW with or without replace-existing; a copy into a file created with CREATE_NEW, so
// that nothing standing at the target is ever opened.
#include "core/platform/file_move.h"

#include "core/platform/os_error.h"

#include <windows.h>

namespace velm {

namespace {

// Must be called right after the failing call, before another call can change the thread's last
// error.
Error last_error() {
    return os_error(static_cast<int>(GetLastError()));
}

} // namespace

// MOVEFILE_REPLACE_EXISTING lets an existing target be replaced. Without MOVEFILE_COPY_ALLOWED, a
// move to another volume fails here as well.
Result<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return last_error();
    return {};
}

Result<NoReplace> rename_no_replace(const std::filesystem::path& from,
                                    const std::filesystem::path& to) {
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of copying.
    if (MoveFileExW(from.c_str(), to.c_str(), 0))
        return NoReplace::Moved;
    DWORD code = GetLastError();
    // Either code can report a target that already exists.
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
        return NoReplace::TargetExists;
    if (code == ERROR_NOT_SAME_DEVICE)
        return NoReplace::OtherFileSystem;
    return os_error(static_cast<int>(code));
}

Result<void> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The source is shared for reading and writing, so a file another handle still writes can be
    // copied.
    HANDLE source = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (source == INVALID_HANDLE_VALUE)
        return last_error();
    // CREATE_NEW fails when anything stands at to, so an existing entry is never opened or
    // truncated. Share mode 0 keeps others out of the new file during the copy.
    HANDLE target = CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        // The error is taken before CloseHandle, which could overwrite the last error.
        Error error = last_error();
        CloseHandle(source);
        return error;
    }
    Result<void> copied;
    // A static thread_local buffer keeps 64 KiB off the stack, and each thread gets its own, so
    // concurrent copies do not share it.
    static thread_local char buffer[1 << 16];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(source, buffer, sizeof buffer, &read, nullptr)) {
            copied = last_error();
            break;
        }
        // Zero bytes read means the end of the source.
        if (read == 0)
            break;
        DWORD written = 0;
        if (!WriteFile(target, buffer, read, &written, nullptr) || written != read) {
            copied = last_error();
            break;
        }
    }
    // The flush runs only after a complete copy, so success means the bytes are on the disk.
    if (copied && !FlushFileBuffers(target))
        copied = last_error();
    CloseHandle(source);
    CloseHandle(target);
    // Only on failure, and only after both handles are closed, is the partial file removed.
    // CREATE_NEW made it, so it is never someone else's entry.
    if (!copied)
        DeleteFileW(to.c_str());
    return copied;
}

Result<void> remove_file(const std::filesystem::path& path) {
    // DeleteFileW removes files only, never a folder.
    if (!DeleteFileW(path.c_str()))
        return last_error();
    return {};
}

} // namespace velm
