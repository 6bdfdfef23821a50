// The page side of the command bridge and the messages that cross it.
#include "host/gtk/page_bridge.h"

namespace velm::gtk {

namespace {

// Rejections always carry a plain string, never an Error, whatever went wrong on the way.
constexpr std::string_view k_bridge_script = R"JS((function () {
  "use strict";
  if (window.__VELM_HOST__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.velm) return;
  var channel = window.webkit.messageHandlers.velm;
  var listeners = new Map();
  function asText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function invoke(command, args) {
    var message;
    try {
      message = { command: String(command), args: args === undefined || args === null ? {} : args };
      return channel.postMessage(message).then(function (reply) {
        var answer = typeof reply === "string" ? JSON.parse(reply) : reply;
        if (answer && answer.ok === true) return answer.value;
        throw asText(answer && answer.error !== undefined ? answer.error : "no answer");
      }, function (error) { throw asText(error); });
    } catch (error) {
      return Promise.reject(asText(error));
    }
  }
  function listen(event, handler) {
    var name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    return invoke("host:listen", { event: name }).then(function () {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return function unlisten() { var set = listeners.get(name); if (set) set.delete(handler); };
    });
  }
  function deliver(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    set.forEach(function (handler) {
      try { handler({ event: event, payload: payload }); } catch (error) { setTimeout(function () { throw error; }); }
    });
  }
  var host = Object.freeze({ invoke: invoke, listen: listen });
  Object.defineProperty(window, "__VELM_HOST__", { value: host, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__VELM_HOST_DELIVER__", { value: deliver, enumerable: false, configurable: false, writable: false });
})();)JS";

} // namespace

std::string_view bridge_script() {
    return k_bridge_script;
}

std::optional<PageCall> parse_page_call(std::string_view json_text) {
    auto message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return std::nullopt;
    auto command = message.find("command");
    if (command == message.end() || !command->is_string())
        return std::nullopt;
    PageCall call{command->get<std::string>(), nlohmann::json::object()};
    if (auto args = message.find("args"); args != message.end()) {
        if (!args->is_object())
            return std::nullopt;
        call.args = *args;
    }
    return call;
}

std::string reply_value(const nlohmann::ordered_json& value) {
    nlohmann::ordered_json reply{{"ok", true}, {"value", value}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string reply_error(std::string_view text) {
    nlohmann::ordered_json reply{{"ok", false}, {"error", std::string(text)}};
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> event_delivery_script(std::string_view event,
                                                 std::string_view json_payload) {
    auto payload = nlohmann::json::parse(json_payload, nullptr, false);
    if (payload.is_discarded())
        return std::nullopt;
    // Both parts re-serialised in ASCII, so nothing in them can end the script's literals.
    const auto replace = nlohmann::json::error_handler_t::replace;
    std::string script = "window.__VELM_HOST_DELIVER__ && window.__VELM_HOST_DELIVER__(";
    script += nlohmann::json(std::string(event)).dump(-1, ' ', true, replace);
    script += ", ";
    script += payload.dump(-1, ' ', true, replace);
    script += ");";
    return script;
}

} // namespace velm::gtk
