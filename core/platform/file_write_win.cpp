// Temporary file, FlushFileBuffers, MoveFileExW with replace-existing and write-through.
#include "core/platform/file_write.h"

#include "core/platform/file.h"
#include "core/platform/os_error.h"

#include <atomic>
#include <string>
#include <windows.h>

namespace velm {

Result<void> replace_file_contents(const std::filesystem::path& path, std::string_view text) {
    // A read-only file or a folder in the way must fail with that open's own text, before
    // anything is written; the rename alone would replace a read-only file's content.
    HANDLE probe = CreateFileW(path.c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND)
            return os_error(static_cast<int>(code));
    } else {
        CloseHandle(probe);
    }

    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp =
        path.parent_path() /
        (L"." + path.filename().native() + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(counter.fetch_add(1)) + L".tmp");
    auto file = File::create_new(temp);
    if (!file)
        return Error{file.error()};
    Result<void> written = file.value().write_all(text);
    if (written)
        written = file.value().sync();
    file.value().close();
    if (written && !MoveFileExW(temp.c_str(), path.c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        written = os_error(static_cast<int>(GetLastError()));
    if (!written)
        DeleteFileW(temp.c_str());
    return written;
}

} // namespace velm
