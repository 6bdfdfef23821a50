// Temporary file, FlushFileBuffers, MoveFileExW without replace-existing (which refuses an
// existing name).
#include "core/platform/file_create_once.h"

#include "core/platform/file.h"
#include "core/platform/os_error.h"

#include <atomic>
#include <string>
#include <windows.h>

namespace velm {

// The temporary name uses the same scheme as on POSIX, in wide text, beside path so the move stays
// on one volume.
Result<bool> create_file_once(const std::filesystem::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp =
        path.parent_path() /
        (L"." + path.filename().native() + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
         std::to_wstring(counter.fetch_add(1)) + L".new");
    // create_new fails when the temporary name is already taken, rather than writing into it.
    auto file = File::create_new(temp);
    if (!file)
        return Error{file.error()};
    // The flush happens only after a complete write.
    Result<void> written = file.value().write_all(text);
    if (written)
        written = file.value().sync();
    file.value().close();
    Result<bool> result = false;
    if (!written) {
        result = Error{written.error()};
    } else if (MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    } else {
        // Either code for an existing target leaves result false, and any other code becomes the
        // error; the temporary file is deleted in both cases.
        DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS)
            result = os_error(static_cast<int>(code));
    }
    DeleteFileW(temp.c_str());
    return result;
}

} // namespace velm

namespace velm {

// The user's profile folders are the user's alone already.
Result<bool> create_private_file_once(const std::filesystem::path& path, std::string_view text) {
    // No separate permissions are set here.
    return create_file_once(path, text);
}

} // namespace velm
