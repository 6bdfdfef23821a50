// What other machines announce: host name, address, TXT id and signature fields become list
// entries whose address to save is the checked .local name or the number and nothing else; an
// entry is verified only for a signature over its own fields by its own key, and never under
// another key than the pinned one for the pinned identifier; and the hosts line rule reads any
// nsswitch.conf text.
#include "core/platform/service_discovery.h"
#include "core/server/announcement_signature.h"
#include "core/shell/discovered_servers.h"
#include "core/text/utf8.h"
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace {

// A key of the fuzzer's own, so that signed inputs reach the checks after the signature.
const velm::ServerKey& fuzz_key() {
    static const velm::ServerKey key = [] {
        auto made = velm::server_key_from_seed(std::string(32, '\x2a'));
        return made ? made.value() : velm::ServerKey{};
    }();
    return key;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    std::string_view text = velm::fuzz::as_text(data, size);
    (void)velm::nsswitch_resolves_local_names(text);
    // Fields one per line: host name, address, id, key, addr, seq, sig, pinned key. A sig of
    // "sign" is replaced by the fuzzer key's signature over addr and seq as given.
    constexpr std::size_t k_fields = 8;
    std::string fields[k_fields];
    for (std::size_t i = 0, at = 0; i < k_fields && at <= text.size(); ++i) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        fields[i] = std::string(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<velm::ServiceText> txt = {{"id", fields[2]},
                                          {"key", fields[3]},
                                          {"addr", fields[4]},
                                          {"seq", fields[5]},
                                          {"sig", fields[6]}};
    if (fields[6] == "sign" && !fuzz_key().public_text.empty()) {
        std::vector<std::string> addresses;
        for (std::size_t at = 0; at <= fields[4].size();) {
            std::size_t end = std::min(fields[4].find(',', at), fields[4].size());
            addresses.push_back(fields[4].substr(at, end - at));
            at = end + 1;
        }
        std::uint64_t sequence = 0;
        for (char c : fields[5].substr(0, 18))
            sequence = sequence * 10 + static_cast<unsigned char>(c) % 10;
        auto signed_text =
            velm::signed_announcement_text(fuzz_key(), fields[2], addresses, 4200, sequence);
        if (signed_text)
            txt = {{"id", fields[2]},
                   signed_text.value()[0],
                   signed_text.value()[1],
                   signed_text.value()[2],
                   signed_text.value()[3]};
    }
    velm::FoundService service{"Shop", fields[0], fields[1], 4200, txt};
    auto check = velm::check_announcement(service);
    if (check.verified) {
        require(velm::is_offered_ipv4(service.address), "only offered addresses verify");
        require(velm::is_server_key_text(check.key), "a verified key is a key");
    }
    std::optional<velm::PinnedServer> pinned;
    if (!fields[7].empty())
        pinned = velm::PinnedServer{fields[2], fields[7]};
    for (bool local_names : {false, true}) {
        for (const auto& server : velm::discovered_servers({service}, local_names, pinned)) {
            std::string_view host = std::string_view(server.url).substr(7);
            require(server.url.starts_with("http://"), "a web address");
            require(velm::is_offered_ipv4(fields[1]), "never a loopback or link-local entry");
            require(host == fields[1] + ":4200" ||
                        (local_names && !server.verified && host.ends_with(".local:4200") &&
                         host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-:") ==
                             std::string_view::npos),
                    "the number as given, or a plain .local name when not verified");
            require(!server.id || *server.id == fields[2], "the id as announced");
            require(velm::utf8_valid(server.name), "names are text");
            require(!server.verified || check.verified, "verified only when it checks");
            require(!server.verified || !pinned || *server.id != pinned->id ||
                        *server.key == pinned->key,
                    "the pinned identifier only under the pinned key");
            require(server.pinned == (server.verified && pinned && *server.id == pinned->id),
                    "pinned only when verified by the pinned key");
        }
    }
    return 0;
}
