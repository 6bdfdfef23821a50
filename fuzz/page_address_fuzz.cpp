// Addresses a page asks for: whatever the text, the URL reader and the decisions made on it (the
// admin-area check of the menu watcher, the new-window policy) end without fault, and they agree
// with each other: a decision is only taken on an address the reader accepts.
#include "core/text/url.h"
#include "core/ui/menus.h"
#include "core/ui/new_window.h"
#include "fuzz/fuzz_support.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    std::string_view text = velm::fuzz::as_text(data, size);
    auto parts = velm::parse_url(text);
    if (parts) {
        require(!parts->path.empty() && parts->path.front() == '/', "a path from the root");
        require(parts->path.find("/../") == std::string::npos, "dot segments resolved");
        // Reading what the reader wrote gives the same parts again.
        auto again = velm::parse_url(parts->text);
        require(again && again->path == parts->path && again->scheme == parts->scheme,
                "the written address reads the same");
        if (parts->query)
            (void)velm::form_pairs(*parts->query);
    }
    bool admin = velm::is_admin_page(text);
    require(!admin || (parts && (parts->scheme == "http" || parts->scheme == "https")),
            "an admin page is an http address");
    auto action = velm::new_window_action(text);
    require(action == velm::NewWindowAction::Nothing || parts, "a TV action on a read address");
    return 0;
}
