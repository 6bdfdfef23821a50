// mmap(2) of a whole file.
#include "core/platform/mapped_file.h"

#include "core/platform/os_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velm {

// Opens, checks, maps and closes the descriptor, so a MappedFile holds only the mapping, never a
// descriptor.
Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return os_error(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        return os_error(error);
    }
    // Pipes, folders and devices are refused, as their reported size does not describe readable
    // content.
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return Error{"not a regular file"};
    }
    auto size = static_cast<std::size_t>(info.st_size);
    // A zero-length mapping cannot be made, so an empty file gives a MappedFile with null data and
    // an empty span.
    if (size == 0) {
        ::close(fd);
        return MappedFile{};
    }
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // errno is saved before close, which may change it.
    int error = errno;
    ::close(fd); // the mapping keeps the file
    if (data == MAP_FAILED)
        return os_error(error);
    return MappedFile(static_cast<const std::byte*>(data), size);
}

// Empty and moved-from objects hold null data and unmap nothing.
MappedFile::~MappedFile() {
    if (m_data)
        munmap(const_cast<std::byte*>(m_data), m_size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

// The mapping already held is released before the other's is taken; self-assignment leaves both as
// they were.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        if (m_data)
            munmap(const_cast<std::byte*>(m_data), m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

} // namespace velm
