// The page side of the command bridge and the messages that cross it.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velm::gtk {

// The script-message channel behind window.__VELM_HOST__, and the script world that alone can
// post to it.
inline constexpr const char* k_bridge_channel = "velm";
inline constexpr const char* k_bridge_world = "velm-bridge";

// Both are injected at document start into every top-level document of the shell's windows.
// The page's half defines window.__VELM_HOST__ with invoke(command, args) and listen(event,
// handler); the world's half carries the calls to the shell, stamped with the document's origin.
std::string_view bridge_page_script();
std::string_view bridge_world_script();

// The largest call the shell reads; every command's arguments fit many times over. A larger
// one is refused as malformed before it is copied or parsed, in the bridge's world and here.
inline constexpr std::size_t k_max_page_call_bytes = 1024 * 1024;

struct PageCall {
    std::string command;
    nlohmann::json args; // always an object
    std::string origin;  // of the document the bridge's world runs in
};

// A message as the bridge's world posts it: {"origin": text, "command": text, "args": object}
// as JSON text, of at most k_max_page_call_bytes. Nothing for anything else.
std::optional<PageCall> parse_page_call(std::string_view json_text);

// The envelope the bridge turns into a resolved or a rejected promise.
std::string reply_value(const nlohmann::ordered_json& value);
std::string reply_error(std::string_view text);

// The script that hands an event to the page's listeners; nothing when the payload is not JSON.
std::optional<std::string> event_delivery_script(std::string_view event,
                                                 std::string_view json_payload);

} // namespace velm::gtk
