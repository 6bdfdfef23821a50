// GetDiskFreeSpaceExW; NTFS and FAT32 take names of 255 UTF-16 units.
#include "core/platform/disk_space.h"

#include "core/platform/os_error.h"

#include <windows.h>

namespace velm {

Result<std::uint64_t> free_disk_space(const std::filesystem::path& path) {
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
        return os_error(static_cast<int>(GetLastError()));
    return static_cast<std::uint64_t>(available.QuadPart);
}

std::size_t max_file_name_bytes(const std::filesystem::path&) {
    // Bytes of UTF-8 only bound the UTF-16 units from above, so this errs on the short side.
    return 255;
}

} // namespace velm
