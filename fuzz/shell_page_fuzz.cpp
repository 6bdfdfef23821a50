// The scheme's path resolver: any address names one stored file by a plain name, or nothing.
#include "fuzz/fuzz_support.h"
#include "host/gtk/access.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    std::string uri(velm::fuzz::as_text(data, size));
    auto name = velm::gtk::shell_page_name(uri);
    if (name) {
        require(!name->empty(), "a name");
        require(name->find_first_of("/\\%") == std::string::npos, "no folder, no escape");
        require(*name != "." && *name != "..", "no dot segment");
        require(velm::gtk::is_shell_origin(uri), "only the shell's origin serves pages");
    }
    (void)velm::gtk::may_call_shell("main", uri);
    return 0;
}
