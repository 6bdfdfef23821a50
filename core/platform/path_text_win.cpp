// Windows paths are UTF-16.
#include "core/platform/path_text.h"

#include "core/platform/win_text.h"

#include <cstdint>

namespace velm {

std::string path_text(const std::filesystem::path& path) {
    return win::to_utf8(path.native());
}

// Checks that every UTF-16 surrogate is paired, which is all that keeps UTF-16 from converting to
// UTF-8 without loss.
bool path_is_utf8(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto unit = static_cast<std::uint32_t>(text[i]);
        // A low surrogate reached here has no high surrogate before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
        // Example: D83D followed by DE00 is a valid pair and both units are skipped; D83D at the
        // end, or before a non-surrogate, fails.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
    }
    return true;
}

std::filesystem::path path_from_text(std::string_view text) {
    return std::filesystem::path(win::to_wide(text));
}

} // namespace velm
