// Signature texts and keys from outside: any text either fails or reads as one signature, and
// no text read as a signature ever verifies content under the build's development key unless
// it really was made by that key for that content (never here: the content is fuzz input too).
#include "core/update/minisign.h"
#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <span>

namespace {

// tests/update/dev-update-key.pub, as the build stores it.
constexpr std::string_view k_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkEyRDNGNkM0MThFQ0Y2OApSV1JvejQ1QmJEOHR1"
    "cnJrSzRsNm4xSEl5WWYzVUszbVdDM2VSL2E0ZFZIOTVHSStuNUhaM3N0aQo=";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    static const auto key = velm::read_minisign_public_key(k_key);
    require(key.ok(), "the development key reads");
    std::string_view text = velm::fuzz::as_text(data, size);
    (void)velm::read_minisign_public_key(text);
    (void)velm::read_minisign_signature_base64(text);
    auto signature = velm::read_minisign_signature(text);
    if (signature) {
        auto content = std::as_bytes(std::span(data, size));
        require(!velm::verify_minisign(key.value(), signature.value(), content),
                "no forged signature verifies");
        velm::Blake2b512 hash;
        hash.update(content);
        require(!velm::verify_minisign_digest(key.value(), signature.value(), hash.finish()),
                "no forged digest signature verifies");
    }
    return 0;
}
