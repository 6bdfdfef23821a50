// The page side of the command bridge and the messages that cross it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velm::gtk {

// The script-message channel behind window.__VELM_HOST__.
inline constexpr const char* k_bridge_channel = "velm";

// Defines window.__VELM_HOST__ with invoke(command, args) and listen(event, handler); injected
// at document start into every top-level document of the shell's windows.
std::string_view bridge_script();

struct PageCall {
    std::string command;
    nlohmann::json args; // always an object
};

// A message as the bridge posts it: {"command": text, "args": object}. Nothing for anything
// else, which a page can post by hand.
std::optional<PageCall> parse_page_call(std::string_view json_text);

// The envelope the bridge turns into a resolved or a rejected promise.
std::string reply_value(const nlohmann::ordered_json& value);
std::string reply_error(std::string_view text);

// The script that hands an event to the page's listeners; nothing when the payload is not JSON.
std::optional<std::string> event_delivery_script(std::string_view event,
                                                 std::string_view json_payload);

} // namespace velm::gtk
