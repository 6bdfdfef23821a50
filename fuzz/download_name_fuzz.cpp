// The suggested download name: any proposed path gives a plain, non-empty file name of valid
// UTF-8 that no file system or save dialog reads as a folder, a device or a pattern; numbered
// and cut to a file system's limit it stays valid UTF-8 within the limit.
#include "core/text/utf8.h"
#include "core/ui/downloads.h"
#include "fuzz/fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    std::string name = velm::suggested_download_name(velm::fuzz::as_text(data, size));
    require(!name.empty(), "a name");
    require(velm::utf8_valid(name), "valid UTF-8");
    require(name.find_first_of("<>:\"/\\|?*") == std::string::npos, "no separator or pattern");
    for (unsigned char c : name)
        require(c >= 0x20 && c != 0x7F, "no control character");
    require(name.back() != '.' && name.back() != ' ', "no trailing full stop or space");
    require(name != "." && name != "..", "no dot segment");
    for (unsigned number : {0u, 1u, 10000u}) {
        std::string numbered = velm::numbered_download_name(name, number, 255);
        require(numbered.size() <= 255, "within the limit");
        require(velm::utf8_valid(numbered), "numbered: valid UTF-8");
        require(!numbered.empty(), "numbered: a name");
    }
    return 0;
}
