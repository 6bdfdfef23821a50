// Test support on Windows: the known folders redirected for the test's life and restored after.
#include "tests/core/test_support.h"

#include <windows.h>

#include <cwchar>
#include <random>
#include <utility>

namespace velm::test {

// A collision makes CreateDirectoryW fail with ERROR_ALREADY_EXISTS and triggers a new random
// name, for up to 100 attempts; any other error stops at once and throws.
std::filesystem::path make_temp_dir() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = std::filesystem::temp_directory_path() /
                    ("velm-test-" + std::to_string(random() % 1000000000));
        if (CreateDirectoryW(path.c_str(), nullptr))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    throw std::runtime_error("no temporary folder could be made");
}

// An empty value removes the variable, which is how nullopt becomes an unset.
void set_env(const std::string& name, const std::optional<std::string>& value) {
    // The C runtime's copy is what getenv reads; it passes the change on to the system's.
    _putenv_s(name.c_str(), value ? value->c_str() : "");
}

bool known_folders_follow_environment() {
    return false;
}

// Wine's ntdll exports wine_get_version and Windows' does not.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string folder_in_the_way_text() {
    // Wine words the system message of ERROR_ACCESS_DENIED differently from Windows.
    return under_wine() ? "Access denied. (os error 5)" : "Access is denied. (os error 5)";
}

bool is_file_in_the_way_text(const std::string& text) {
    // ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS, ERROR_DIRECTORY
    return text.ends_with(" (os error 3)") || text.ends_with(" (os error 183)") ||
           text.ends_with(" (os error 267)");
}

// Each byte of before and after becomes one wide character, so only ASCII text keeps its meaning.
std::filesystem::path path_with_unrepresentable(const std::string& before,
                                                const std::string& after) {
    std::filesystem::path path(std::wstring(before.begin(), before.end()) + L"\xD800" +
                               std::wstring(after.begin(), after.end()));
    return path;
}

const char* node_child_unavailable() {
    return "no Windows Node.js here to run the fake shop server; the Windows supervisor tests "
           "use the Windows test child instead";
}

// Returns the count WriteFile reports, which may be less than asked, or -1 when the call fails.
std::ptrdiff_t PipeWriter::write(std::string_view bytes) {
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(m_end), bytes.data(), static_cast<DWORD>(bytes.size()),
                   &written, nullptr))
        return -1;
    return written;
}

void PipeWriter::close() {
    if (m_end >= 0)
        CloseHandle(reinterpret_cast<HANDLE>(m_end));
    m_end = -1;
}

// Null security attributes make both handles non-inheritable, and a size of 0 takes the system's
// default buffer.
TestPipe make_pipe() {
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, nullptr, 0))
        throw std::runtime_error("CreatePipe failed");
    return {PipeReadEnd(reinterpret_cast<std::intptr_t>(read)),
            PipeWriter(reinterpret_cast<std::intptr_t>(write))};
}

namespace {

// SHSetKnownFolderPath is missing from Wine, so the folders are redirected where both Windows and
// Wine look them up: the user's shell folder entries in the registry.
constexpr const wchar_t* k_shell_folders =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// The first call asks only for the size in bytes, the second fills the buffer; RRF_NOEXPAND keeps
// variables such as those in a REG_EXPAND_SZ unexpanded, so restoring writes back the same text. A
// value that is absent gives nullopt, which store later turns into a delete.
std::optional<std::wstring> stored(const wchar_t* name) {
    DWORD size = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, k_shell_folders, name,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, k_shell_folders, name,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value.data(),
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The reported size includes the terminating null, so the string is cut at its first null.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

// Writes REG_EXPAND_SZ with the size counted in bytes including the terminator; nullopt deletes
// the entry. Only a failed write throws; a failed delete, such as of an entry already gone, is
// ignored.
void store(const wchar_t* name, const std::optional<std::wstring>& value) {
    LSTATUS status;
    if (value)
        status =
            RegSetKeyValueW(HKEY_CURRENT_USER, k_shell_folders, name, REG_EXPAND_SZ, value->c_str(),
                            static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
    else
        status = RegDeleteKeyValueW(HKEY_CURRENT_USER, k_shell_folders, name);
    if (status != ERROR_SUCCESS && value)
        throw std::runtime_error("a known folder could not be redirected");
}

} // namespace

// The destructor puts back every saved entry, deleting those that had no value before.
struct IsolatedHome::Redirect {
    std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved;

    ~Redirect() {
        for (const auto& [name, value] : saved)
            store(name, value);
    }
};

// Each old value is saved before its new one is written, so if a write throws part way, the
// already built m_redirect is destroyed during unwinding and restores every entry touched so far.
IsolatedHome::IsolatedHome() : m_redirect(std::make_unique<Redirect>()) {
    std::filesystem::create_directories(m_dir / "home");
    std::pair<const wchar_t*, std::filesystem::path> folders[] = {
        {L"AppData", config()},
        {L"Local AppData", data()},
        {L"Desktop", home() / "Desktop"},
    };
    for (const auto& [name, path] : folders) {
        m_redirect->saved.emplace_back(name, stored(name));
        store(name, path.native());
    }
}

// m_redirect is destroyed before m_dir, so the registry is restored before the folder is removed.
IsolatedHome::~IsolatedHome() = default;

} // namespace velm::test
