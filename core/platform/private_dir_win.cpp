// Folders of the user's own profile are private by their inherited access rules.
#include "core/platform/private_dir.h"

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

} // namespace velm
