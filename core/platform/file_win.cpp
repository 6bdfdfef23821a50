// File access through Win32 handles, with GetLastError turned into the shell's error texts. Every
// file is shared for reading, writing and deletion, so that a tail reader, a second log writer
// and a rotation's rename work while it is open, as they do on Linux.
#include "core/platform/file.h"

#include "core/platform/os_error.h"
#include "core/platform/path_text.h"

#include <optional>
#include <string>
#include <utility>
#include <windows.h>

namespace velm {

namespace {

constexpr DWORD k_share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD k_max_io = 1u << 30;

Error last_error() {
    return os_error(static_cast<int>(GetLastError()));
}

HANDLE handle_of(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

Result<std::intptr_t> open_with(const std::filesystem::path& path, DWORD access,
                                DWORD disposition) {
    // Not inheritable: no security attributes.
    HANDLE handle = CreateFileW(path.c_str(), access, k_share_all, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    return reinterpret_cast<std::intptr_t>(handle);
}

} // namespace

// The C++ library reports these failures as errno values on Windows; the shell passes on the
// system's own codes, so the folders are made here, one level at a time.
Result<void> make_directories(const std::filesystem::path& path) {
    if (path.empty())
        return {};
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {};
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path && parent != path.root_path()) {
        if (auto made = make_directories(parent); !made)
            return made;
    }
    if (CreateDirectoryW(path.c_str(), nullptr))
        return {};
    DWORD code = GetLastError();
    attributes = GetFileAttributesW(path.c_str());
    if (code == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return {}; // made meanwhile by someone else
    return os_error(static_cast<int>(code));
}

Result<File> File::open_append(const std::filesystem::path& path) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, whoever else
    // appends to the file.
    auto handle = open_with(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS);
    if (!handle)
        return Error{handle.error()};
    return File(handle.value());
}

Result<File> File::open_read(const std::filesystem::path& path) {
    auto handle = open_with(path, GENERIC_READ, OPEN_EXISTING);
    if (!handle)
        return Error{handle.error()};
    return File(handle.value());
}

Result<File> File::open_regular(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file)
        return file;
    // A pipe, a console or a device such as NUL fails here, before anything reads from it.
    HANDLE handle = handle_of(file.value().m_fd);
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return os_error(ERROR_INVALID_PARAMETER);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return last_error();
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return os_error(ERROR_DIRECTORY);
    return file;
}

Result<std::optional<std::string>> set_aside_odd_entry(const std::filesystem::path& path) {
    using Moved = std::optional<std::string>;
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
            return Moved{};
        return os_error(static_cast<int>(code));
    }
    bool link = attributes & FILE_ATTRIBUTE_REPARSE_POINT;
    if (!link && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Moved{};
    const char* kind = link ? "a link" : "a folder";
    for (unsigned n = 1; n <= 64; ++n) {
        std::filesystem::path aside = path;
        aside += ".odd-" + std::to_string(n);
        // Without MOVEFILE_REPLACE_EXISTING a name that is taken is refused.
        if (MoveFileExW(path.c_str(), aside.c_str(), 0))
            return Moved{"velm: " + path_text(path) + " was " + kind +
                         ", not a file; moved aside to " + path_text(aside)};
        DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return Moved{};
        if (code != ERROR_ALREADY_EXISTS)
            return os_error(static_cast<int>(code));
    }
    return os_error(ERROR_ALREADY_EXISTS);
}

Result<File> File::open_state(const std::filesystem::path& path) {
    // A link at path is refused before it is opened, so it is never followed.
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return os_error(ERROR_CANT_ACCESS_FILE);
    return open_regular(path);
}

Result<File> File::create_new(const std::filesystem::path& path) {
    auto handle = open_with(path, GENERIC_WRITE, CREATE_NEW);
    if (!handle)
        return Error{handle.error()};
    return File(handle.value());
}

Result<void> File::sync() {
    if (!FlushFileBuffers(handle_of(m_fd)))
        return last_error();
    return {};
}

File::~File() {
    close();
}

File::File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void File::close() {
    if (m_fd >= 0)
        CloseHandle(handle_of(std::exchange(m_fd, -1)));
}

Result<std::uint64_t> File::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(m_fd), &size))
        return last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD chunk = bytes.size() > k_max_io ? k_max_io : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!WriteFile(handle_of(m_fd), bytes.data(), chunk, &written, nullptr))
            return last_error();
        if (written == 0)
            return os_error(ERROR_WRITE_FAULT);
        bytes.remove_prefix(written);
    }
    return {};
}

Result<void> File::write_all(std::string_view first, std::string_view second) {
    // Windows has no gathering write for ordinary handles: one buffer, one call.
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first);
    joined.append(second);
    return write_all(joined);
}

Result<void> File::seek(std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_of(m_fd), position, nullptr, FILE_BEGIN))
        return last_error();
    return {};
}

Result<std::string> File::read_some(std::size_t max_bytes) {
    std::string bytes(max_bytes > k_max_io ? k_max_io : max_bytes, '\0');
    DWORD read = 0;
    if (!ReadFile(handle_of(m_fd), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr))
        return last_error();
    bytes.resize(read);
    return bytes;
}

Result<std::string> File::read_to_end() {
    return read_to_end(std::string().max_size());
}

Result<std::string> File::read_to_end(std::size_t max_bytes) {
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(handle_of(m_fd), buffer, sizeof buffer, &read, nullptr))
            return last_error();
        if (read == 0)
            return text;
        if (read > max_bytes - text.size())
            return os_error(ERROR_FILE_TOO_LARGE);
        text.append(buffer, read);
    }
}

} // namespace velm
