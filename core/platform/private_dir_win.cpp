// Folders and files of the user's own profile are private by their inherited access rules.
#include "core/platform/private_dir.h"

#include "core/platform/file.h"
#include "core/platform/os_error.h"

namespace velm {

Result<void> ensure_private_dir(const std::filesystem::path& dir) {
    std::error_code error;
    // A link or junction where the folder belongs goes; its target is never touched.
    if (std::filesystem::is_symlink(dir, error))
        std::filesystem::remove(dir, error);
    std::filesystem::create_directories(dir, error);
    if (error)
        return os_error(error.value());
    if (!std::filesystem::is_directory(dir, error))
        return Error{"not a folder"};
    return {};
}

Result<void> ensure_private_dir_at(const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return os_error(error.value());
    if (!std::filesystem::is_directory(dir, error))
        return Error{"not a folder"};
    return {};
}

Result<void> ensure_private_file(const std::filesystem::path& file) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(file, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return os_error(error.value());
    if (std::filesystem::is_regular_file(status))
        return {};
    if (std::filesystem::exists(status))
        return Error{"not a file"};
    auto created = File::create_new(file);
    if (!created)
        return Error{created.error()};
    return {};
}

} // namespace velm
