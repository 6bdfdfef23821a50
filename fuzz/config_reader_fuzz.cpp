// The configuration reader: any text reads as a record or as nothing, and a record that was read
// is written and read back unchanged.
#include "core/identity/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = velm::parse_config_text(velm::fuzz::as_text(data, size));
    if (config) {
        auto again = velm::parse_config_text(velm::format_config(*config));
        velm::fuzz::require(again && *again == *config, "a record read back as it was saved");
        (void)velm::config_answer(velm::Role::Admin, *config).dump();
    }
    return 0;
}
