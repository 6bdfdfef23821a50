// The milestone line parser: any line is a milestone or nothing; a milestone's texts are valid
// UTF-8 within the limit, and its answer serialises.
#include "core/server/boot_milestones.h"
#include "core/text/utf8.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velm::fuzz::require;
    auto milestone = velm::parse_milestone(velm::fuzz::as_text(data, size));
    if (!milestone)
        return 0;
    require(velm::utf8_valid(milestone->step) && velm::utf8_valid(milestone->state),
            "step and state are valid UTF-8");
    require(milestone->step.size() <= velm::k_milestone_text_limit, "step within the limit");
    for (const auto& text : {milestone->error, milestone->detail}) {
        if (text) {
            require(text->size() <= velm::k_milestone_text_limit, "text within the limit");
            require(velm::utf8_valid(*text), "text is valid UTF-8");
        }
    }
    (void)velm::milestone_json(*milestone).dump();
    return 0;
}
