// Windows known folders through SHGetKnownFolderPath, without creating them.
#include "core/platform/known_folders.h"

#include "core/platform/os_error.h"

// windows.h comes first: the shell headers rely on its definitions.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace velm {

namespace fs = std::filesystem;

namespace {

// Fails with the shared unknown-path text when the call fails or gives an empty path.
Result<fs::path> known_folder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    // KF_FLAG_DONT_VERIFY returns the folder's path even when the folder does not exist, and does
    // not create it.
    HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    fs::path folder;
    if (SUCCEEDED(result) && path && *path)
        folder = fs::path(path);
    // Freed on every path, including failure, where path may still be null.
    CoTaskMemFree(path);
    if (folder.empty())
        return Error{std::string(k_unknown_path)};
    return folder;
}

} // namespace

Result<fs::path> home_dir() {
    return known_folder(FOLDERID_Profile);
}

Result<fs::path> config_home() {
    return known_folder(FOLDERID_RoamingAppData);
}

Result<fs::path> data_home() {
    return known_folder(FOLDERID_LocalAppData);
}

Result<fs::path> desktop_dir() {
    return known_folder(FOLDERID_Desktop);
}

Result<fs::path> download_dir() {
    return known_folder(FOLDERID_Downloads);
}

Result<fs::path> executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the name was cut short.
        DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return os_error(static_cast<int>(GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        // Truncated: long paths can reach 32767 characters.
        if (buffer.size() >= 32768)
            return os_error(ERROR_INSUFFICIENT_BUFFER);
        // Sizes run 260, 520, … 33280; still cut short at 33280, it fails with
        // ERROR_INSUFFICIENT_BUFFER.
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace velm
