// The page-call envelope: any message is a call or nothing; a call's arguments are an object;
// the answers and event scripts built from outside text always serialise.
#include "fuzz/fuzz_support.h"
#include "host/gtk/page_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    std::string_view text = velm::fuzz::as_text(data, size);
    if (auto call = velm::gtk::parse_page_call(text)) {
        require(call->args.is_object(), "arguments are an object");
        (void)velm::gtk::reply_error(call->command);
        (void)velm::gtk::reply_value(nlohmann::ordered_json(call->origin));
    }
    (void)velm::gtk::event_delivery_script(text.substr(0, size / 2), text.substr(size / 2));
    return 0;
}
