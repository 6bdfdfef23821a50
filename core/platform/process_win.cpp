// Children through CreateProcessW: started suspended, put into the process's kill-on-close job
// object, then resumed, so that nothing they start escapes the job. Only the three standard
// handles of the child are inherited, through an explicit handle list.
#include "core/platform/process.h"

#include "core/platform/os_error.h"
#include "core/platform/win_command_line.h"
#include "core/platform/win_handle.h"
#include "core/platform/win_process_table.h"
#include "core/platform/win_text.h"

#include <algorithm>
#include <cwctype>
#include <mutex>
#include <windows.h>

namespace velm {

namespace fs = std::filesystem;

using win::Handle;

namespace {

constexpr DWORD k_pipe_capacity = 1024 * 1024;
constexpr DWORD k_kill_deadline_ms = 10000;
// Rounds of the process-table walk: a descendant may start another while the walk ends it.
constexpr int k_tree_rounds = 5;

Error last_error() {
    return os_error(static_cast<int>(GetLastError()));
}

// Environment names compare without regard to case on Windows.
std::wstring upper(std::wstring_view text) {
    std::wstring result(text);
    for (auto& c : result)
        c = static_cast<wchar_t>(std::towupper(c));
    return result;
}

std::wstring_view env_name(std::wstring_view entry) {
    // "=C:=C:\dir" entries (a drive's current folder) start with "=", which is part of the name.
    auto equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
}

// The block CreateProcessW takes: the shell's environment now, the request's names replaced,
// sorted by name as Windows expects, each entry ended by a NUL and the whole by another.
std::wstring environment_block(const SpawnRequest& request) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1)
            entries.emplace_back(entry);
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : request.env) {
        std::wstring wide_name = win::to_wide(name);
        std::wstring key = upper(wide_name);
        std::erase_if(entries, [&](const std::wstring& e) { return upper(env_name(e)) == key; });
        entries.push_back(wide_name + L"=" + value.native());
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return upper(env_name(a)) < upper(env_name(b));
    });
    std::wstring block;
    for (const auto& e : entries) {
        block += e;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// A child's standard handles: inheritable, and named one by one in the handle list, so that no
// other inheritable handle of the shell (another spawn's pipe, on another thread) reaches it.
struct ChildHandles {
    HANDLE input;
    HANDLE output;
    HANDLE error;
};

struct Started {
    Handle process;
    Handle thread;
    DWORD pid;
};

Result<Started> create_process(const fs::path& program, const std::wstring& command_line,
                               const std::wstring* environment, const fs::path* cwd,
                               const ChildHandles& handles, DWORD extra_flags) {
    HANDLE list[3] = {handles.input, handles.output, handles.error};
    DWORD count = 3;
    // The same handle twice in the list is refused.
    if (list[2] == list[1])
        count = 2;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return last_error();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
        Error error = last_error();
        DeleteProcThreadAttributeList(attributes);
        return error;
    }
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = handles.input;
    info.StartupInfo.hStdOutput = handles.output;
    info.StartupInfo.hStdError = handles.error;
    info.lpAttributeList = attributes;

    std::wstring line = command_line; // CreateProcessW may write into it
    PROCESS_INFORMATION process{};
    DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | extra_flags;
    // The program is given by name, so no search path (and no current folder) picks another.
    BOOL created =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                       environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                       cwd ? cwd->c_str() : nullptr, &info.StartupInfo, &process);
    DWORD code = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!created)
        return os_error(static_cast<int>(code));
    return Started{Handle(process.hProcess), Handle(process.hThread), process.dwProcessId};
}

Result<Handle> null_input() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!nul)
        return last_error();
    return nul;
}

// A pipe whose write end the child inherits; the read end stays the shell's alone.
Result<std::pair<Handle, Handle>> make_pipe() {
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, k_pipe_capacity))
        return last_error();
    Handle read_end(read), write_end(write);
    if (!SetHandleInformation(write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
        return last_error();
    return std::pair{std::move(read_end), std::move(write_end)};
}

// The shell's own standard handle, as an inheritable copy, or the null device without one.
Handle inheritable_standard(DWORD which, DWORD access) {
    HANDLE own = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (own && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS))
        return Handle(copy);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

fs::path system_tool(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return fs::path(name);
    return fs::path(std::wstring(folder, length)) / name;
}

// taskkill /PID n /T /F with the shell's own standard streams. True when it ran and said it
// ended the tree.
bool run_taskkill(DWORD pid) {
    // From the system folder by full path: a taskkill.exe beside the shell or in its current
    // folder is never the one that runs.
    fs::path program = system_tool(L"taskkill.exe");
    std::wstring line =
        win::quote_program(program.native()) + L" /PID " + std::to_wstring(pid) + L" /T /F";
    Handle input = inheritable_standard(STD_INPUT_HANDLE, GENERIC_READ);
    Handle output = inheritable_standard(STD_OUTPUT_HANDLE, GENERIC_WRITE);
    Handle error = inheritable_standard(STD_ERROR_HANDLE, GENERIC_WRITE);
    if (!input || !output || !error)
        return false;
    auto started = create_process(program, line, nullptr, nullptr,
                                  {input.get(), output.get(), error.get()}, 0);
    if (!started)
        return false;
    HANDLE process = started.value().process.get();
    DWORD code = 1;
    return WaitForSingleObject(process, k_kill_deadline_ms) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(process, &code) && code == 0;
}

// Ends every descendant of root, again while a round still finds some: a descendant may start
// another while the walk ends it.
void end_descendants(DWORD root, ULONGLONG root_created) {
    for (int round = 0; round < k_tree_rounds; ++round) {
        auto found = win::descendants(root, root_created, PROCESS_TERMINATE | SYNCHRONIZE);
        if (found.empty())
            return;
        for (const auto& member : found)
            TerminateProcess(member.process.get(), 1);
        for (const auto& member : found)
            WaitForSingleObject(member.process.get(), k_kill_deadline_ms);
    }
}

} // namespace

struct ChildProcess::Impl {
    Handle process; // keeps the process id from being reused while the handle lives
    DWORD pid = 0;
    TreeGuard guard = TreeGuard::Unavailable;
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

std::uint32_t ChildProcess::pid() const {
    return m_impl ? m_impl->pid : 0;
}

TreeGuard ChildProcess::guard() const {
    return m_impl ? m_impl->guard : TreeGuard::Unavailable;
}

Result<ExitStatus> ChildProcess::wait() const {
    if (!m_impl || !m_impl->process)
        return os_error(ERROR_INVALID_HANDLE);
    if (WaitForSingleObject(m_impl->process.get(), INFINITE) != WAIT_OBJECT_0)
        return last_error();
    DWORD code = 0;
    if (!GetExitCodeProcess(m_impl->process.get(), &code))
        return last_error();
    return ExitStatus{static_cast<int>(code), 0};
}

void ChildProcess::kill_tree() const {
    if (!m_impl || !m_impl->process)
        return;
    HANDLE process = m_impl->process.get();
    if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0) {
        // taskkill finds no tree under an ended process; what it left still names it as parent.
        if (auto created = win::created_at(process))
            end_descendants(m_impl->pid, *created);
        return;
    }
    if (!run_taskkill(m_impl->pid)) {
        // Without taskkill, or with one that cannot end a tree (Wine's has no /T): the child
        // first, so that it starts nothing more, then its descendants. The handle held here
        // keeps the child's id from going to another process meanwhile.
        TerminateProcess(process, 1);
        if (auto created = win::created_at(process))
            end_descendants(m_impl->pid, *created);
    }
    // A taskkill that said yes but left the child must not keep the caller waiting for ever.
    if (WaitForSingleObject(process, k_kill_deadline_ms) != WAIT_OBJECT_0) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, k_kill_deadline_ms);
    }
}

struct ProcessLauncher::Impl {
    std::mutex job_mutex;
    bool job_tried = false;
    Handle job; // never closed before the process ends when this is the shared launcher

    // Made on the first successful spawn, tried once.
    HANDLE job_for_spawn() {
        std::lock_guard lock(job_mutex);
        if (!job_tried) {
            job_tried = true;
            Handle created(CreateJobObjectW(nullptr, nullptr));
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (created && SetInformationJobObject(created.get(), JobObjectExtendedLimitInformation,
                                                   &limits, sizeof limits))
                job = std::move(created);
        }
        return job.get();
    }
};

ProcessLauncher::ProcessLauncher(fs::path) : m_impl(std::make_shared<Impl>()) {}

ProcessLauncher::~ProcessLauncher() = default;

std::shared_ptr<ProcessLauncher> ProcessLauncher::shared() {
    // Never destroyed: the job object must stay open until the system closes it at exit.
    static auto* launcher = new std::shared_ptr<ProcessLauncher>(
        std::make_shared<ProcessLauncher>(default_guard_helper()));
    return *launcher;
}

std::optional<std::uint32_t> ProcessLauncher::guard_pid() const {
    return std::nullopt; // the job object is no process
}

Result<SpawnedProcess> ProcessLauncher::spawn(const SpawnRequest& request) {
    auto input = null_input();
    if (!input)
        return Error{input.error()};
    auto output = make_pipe();
    if (!output)
        return Error{output.error()};
    auto error = make_pipe();
    if (!error)
        return Error{error.error()};

    std::wstring line = win::command_line(request.program, request.args);
    std::wstring environment = environment_block(request);
    auto started = create_process(
        request.program, line, &environment, request.cwd ? &*request.cwd : nullptr,
        {input.value().get(), output.value().second.get(), error.value().second.get()},
        CREATE_SUSPENDED);
    if (!started)
        return Error{started.error()};
    // Closed at once, so the readers see the end of input when the child's last copy goes.
    output.value().second.reset();
    error.value().second.reset();

    auto impl = std::make_unique<ChildProcess::Impl>();
    impl->pid = started.value().pid;
    impl->process = std::move(started.value().process);
    HANDLE job = m_impl->job_for_spawn();
    if (!job)
        impl->guard = TreeGuard::Unavailable;
    else if (AssignProcessToJobObject(job, impl->process.get()))
        impl->guard = TreeGuard::Held;
    else
        impl->guard = TreeGuard::AssignFailed;
    // Only now may the child run: whatever it starts is in the job from its first instruction.
    if (ResumeThread(started.value().thread.get()) == static_cast<DWORD>(-1)) {
        Error failed = last_error();
        TerminateProcess(impl->process.get(), 1);
        return failed;
    }
    return SpawnedProcess{
        ChildProcess(std::move(impl)),
        PipeReadEnd(reinterpret_cast<std::intptr_t>(output.value().first.release())),
        PipeReadEnd(reinterpret_cast<std::intptr_t>(error.value().first.release()))};
}

fs::path default_guard_helper() {
    return {}; // the job object needs no helper process
}

} // namespace velm
