// Linux paths are bytes, read as UTF-8.
#include "core/platform/path_text.h"

#include "core/text/utf8.h"

namespace velm {

std::string path_text(const std::filesystem::path& path) {
    return utf8_lenient(path.native());
}

bool path_is_utf8(const std::filesystem::path& path) {
    return utf8_valid(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

} // namespace velm
