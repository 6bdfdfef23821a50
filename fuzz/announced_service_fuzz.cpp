// What other machines announce: host name, address and TXT id become list entries whose address
// to save is the checked .local name or the number and nothing else; and the hosts line rule
// reads any nsswitch.conf text.
#include "core/platform/service_discovery.h"
#include "core/shell/discovered_servers.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    std::string_view text = velm::fuzz::as_text(data, size);
    (void)velm::nsswitch_resolves_local_names(text);
    // Fields one per line: host name, address, id.
    std::string fields[3];
    for (std::size_t i = 0, at = 0; i < 3 && at <= text.size(); ++i) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        fields[i] = std::string(text.substr(at, end - at));
        at = end + 1;
    }
    velm::FoundService service{"Shop", fields[0], fields[1], 4200, {{"id", fields[2]}}};
    for (bool local_names : {false, true}) {
        for (const auto& server : velm::discovered_servers({service}, local_names)) {
            std::string_view host = std::string_view(server.url).substr(7);
            require(server.url.starts_with("http://"), "a web address");
            require(host == fields[1] + ":4200" ||
                        (local_names && host.ends_with(".local:4200") &&
                         host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-:") ==
                             std::string_view::npos),
                    "the number as given, or a plain .local name");
            require(!server.id || *server.id == fields[2], "the id as announced");
        }
    }
    return 0;
}
