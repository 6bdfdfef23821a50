// Temporary file, fsync, link (which refuses an existing name), unlink.
#include "core/platform/file_create_once.h"

#include "core/platform/file.h"
#include "core/platform/os_error.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace velm {

Result<bool> create_file_once(const std::filesystem::path& path, std::string_view text) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "." + std::to_string(counter.fetch_add(1)) + ".new");
    auto file = File::create_new(temp);
    if (!file)
        return Error{file.error()};
    Result<void> written = file.value().write_all(text);
    if (written)
        written = file.value().sync();
    file.value().close();
    Result<bool> result = false;
    if (!written)
        result = Error{written.error()};
    else if (::link(temp.c_str(), path.c_str()) == 0)
        result = true;
    else if (errno != EEXIST)
        result = os_error(errno);
    ::unlink(temp.c_str());
    return result;
}

} // namespace velm
