// velm-test-child: the child process of the Windows tests, which have no Node.js to run the fake
// shop server. The first argument picks what it does:
//   args ...                print every argument as the C runtime's own parse saw it
//   own-args ...            the same, as the shell's current_process_arguments() reads them
//   lines N                 N lines ending in CR LF on standard output, and on standard error
//   exit CODE               end with CODE
//   env NAME | cwd          print a variable (or "<unset>") or the working folder
//   exits FILE CODE...      run k appends a line to FILE and ends with the k-th code (the last
//                           one repeats)
//   tree FILE               start a grandchild, write "<pid> <role>" lines to FILE, then wait
//   launch FILE             start "tree FILE" through the shell's own launcher, then wait
//   listen FILE             listen on a free TCP port of 127.0.0.1, write it to FILE, then wait
//   flood BYTES             BYTES of 100-byte lines on standard output, as fast as it can
//   sleep                   wait
// Every wait ends after a minute, so that nothing of a failed test outlives the run for long.
#include "core/platform/detached_process.h"
#include "core/platform/process.h"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <shellapi.h>
#include <string>
#include <vector>

namespace {

constexpr DWORD k_wait_ms = 60000;

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                   0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
    return result;
}

void write_to(DWORD which, const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void out(const std::string& text) {
    write_to(STD_OUTPUT_HANDLE, text);
}

std::wstring self_path() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// Written whole under a temporary name first, so that a reader never sees half of it.
void write_whole(const std::wstring& path, const std::string& text) {
    std::wstring temp = path + L".part";
    {
        std::ofstream file(std::filesystem::path(temp), std::ios::binary | std::ios::trunc);
        file << text;
    }
    MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

int tree(const std::wstring& pid_file) {
    std::wstring line = L"\"" + self_path() + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION grandchild{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &grandchild))
        return 3;
    CloseHandle(grandchild.hThread);
    write_whole(pid_file, std::to_string(GetCurrentProcessId()) + " child\n" +
                              std::to_string(grandchild.dwProcessId) + " grandchild\n");
    Sleep(k_wait_ms);
    return 0;
}

int launch(const std::wstring& pid_file) {
    velm::ProcessLauncher launcher({});
    auto spawned = launcher.spawn({self_path(), {"tree", utf8(pid_file)}, {}, std::nullopt});
    if (!spawned)
        return 3;
    out(spawned.value().child.guard() == velm::TreeGuard::Held ? "held\n" : "not held\n");
    Sleep(k_wait_ms);
    return 0;
}

int listen_on_loopback(const std::wstring& port_file) {
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 3;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (listener == INVALID_SOCKET ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 3;
    write_whole(port_file, std::to_string(ntohs(address.sin_port)));
    Sleep(k_wait_ms);
    return 0;
}

int exits(const std::wstring& run_file, const std::vector<std::wstring>& codes) {
    std::size_t runs = 0;
    {
        std::ifstream file{std::filesystem::path(run_file)};
        std::string line;
        while (std::getline(file, line))
            ++runs;
    }
    {
        std::ofstream file(std::filesystem::path(run_file), std::ios::app | std::ios::binary);
        file << "run\n";
    }
    if (codes.empty())
        return 0;
    return std::stoi(codes[runs < codes.size() ? runs : codes.size() - 1]);
}

} // namespace

int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> args(argv + 1, argv + count);
    LocalFree(argv);
    if (args.empty())
        return 2;
    const std::wstring& mode = args[0];

    if (mode == L"args") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            std::string arg = utf8(args[i]);
            out(std::to_string(arg.size()) + ":" + arg + "\n");
        }
        return 0;
    }
    if (mode == L"own-args") {
        auto own = velm::current_process_arguments();
        for (std::size_t i = 1; i < own.size(); ++i)
            out(std::to_string(own[i].size()) + ":" + own[i] + "\n");
        return 0;
    }
    if (mode == L"lines" && args.size() == 2) {
        int lines = std::stoi(args[1]);
        for (int i = 1; i <= lines; ++i) {
            out("out " + std::to_string(i) + "\r\n");
            write_to(STD_ERROR_HANDLE, "err " + std::to_string(i) + "\r\n");
        }
        return 0;
    }
    if (mode == L"exit" && args.size() == 2)
        return std::stoi(args[1]);
    if (mode == L"env" && args.size() == 2) {
        const wchar_t* value = _wgetenv(args[1].c_str());
        out(value ? utf8(value) + "\n" : "<unset>\n");
        return 0;
    }
    if (mode == L"cwd") {
        out(utf8(std::filesystem::current_path().native()) + "\n");
        return 0;
    }
    if (mode == L"exits" && args.size() >= 2)
        return exits(args[1], std::vector<std::wstring>(args.begin() + 2, args.end()));
    if (mode == L"tree" && args.size() == 2)
        return tree(args[1]);
    if (mode == L"launch" && args.size() == 2)
        return launch(args[1]);
    if (mode == L"listen" && args.size() == 2)
        return listen_on_loopback(args[1]);
    if (mode == L"flood" && args.size() == 2) {
        long long bytes = std::stoll(args[1]);
        std::string line(99, 'x');
        line += '\n';
        std::string block;
        while (block.size() < 64 * 1024)
            block += line;
        for (long long sent = 0; sent < bytes; sent += static_cast<long long>(block.size()))
            out(block);
        return 0;
    }
    if (mode == L"sleep") {
        Sleep(k_wait_ms);
        return 0;
    }
    return 2;
}
