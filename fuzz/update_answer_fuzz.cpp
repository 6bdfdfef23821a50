// The update server's answer: any body either fails or gives an offer whose version is a
// semantic version and whose package address is HTTPS.
#include "core/update/answer.h"
#include "core/update/version.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    auto offer = velm::read_update_answer(velm::fuzz::as_text(data, size), "linux-x86_64");
    if (offer) {
        require(velm::parse_semver(offer.value().version).has_value(), "a semantic version");
        require(offer.value().url.rfind("https://", 0) == 0, "an HTTPS package address");
    }
    return 0;
}
