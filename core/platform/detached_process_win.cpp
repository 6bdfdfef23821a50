// CreateProcessW without a console, without inherited handles and out of any job the shell is
// in, so that the update installer outlives the shell it replaces.
#include "core/platform/detached_process.h"

#include "core/platform/os_error.h"
#include "core/platform/win_command_line.h"
#include "core/platform/win_text.h"

#include <algorithm>
#include <windows.h>

#include <shellapi.h>

namespace velm {

Result<std::uint32_t> spawn_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
    const std::wstring line = win::command_line(program, args);
    // No standard handles are passed: the program's standard streams lead nowhere.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    auto create = [&](DWORD job_flag) {
        std::wstring writable = line; // CreateProcessW may write into it
        return CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE,
                              DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP |
                                  CREATE_UNICODE_ENVIRONMENT | job_flag,
                              nullptr, nullptr, &startup, &process);
    };
    // A job the shell was started in (by a launcher or a service) would end the installer with
    // the shell; a job that allows no breakaway refuses the flag, and then the start goes on
    // inside it.
    if (!create(CREATE_BREAKAWAY_FROM_JOB)) {
        DWORD code = GetLastError();
        if (code != ERROR_ACCESS_DENIED || !create(0))
            return os_error(static_cast<int>(code == ERROR_ACCESS_DENIED ? GetLastError() : code));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<std::uint32_t>(process.dwProcessId);
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(GetCurrentProcessId());
}

std::vector<std::string> current_process_arguments() {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(win::to_utf8(words[i]));
    LocalFree(words);
    return args;
}

bool wait_for_process_exit(std::uint32_t pid, std::chrono::milliseconds timeout) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER; // no such process any more
    // INFINITE itself would never come back.
    auto ms = std::min<std::chrono::milliseconds::rep>(timeout.count(), INFINITE - 1);
    DWORD waited = WaitForSingleObject(process, static_cast<DWORD>(std::max<decltype(ms)>(ms, 0)));
    CloseHandle(process);
    return waited == WAIT_OBJECT_0;
}

} // namespace velm
