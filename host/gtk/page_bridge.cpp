// The page side of the command bridge and the messages that cross it.
#include "host/gtk/page_bridge.h"

namespace velm::gtk {

namespace {

// The page's half, in the page's own world: window.__VELM_HOST__ hands each call to the
// bridge's world through a DOM event and waits for the answering event. Rejections always carry
// a plain string, never an Error, whatever went wrong on the way.
constexpr std::string_view k_page_script = R"JS((function () {
  "use strict";
  if (window.__VELM_HOST__) return;
  var REQUEST = "velm-bridge-request", REPLY = "velm-bridge-reply";
  var pending = new Map();
  var listeners = new Map();
  var next = 1;
  function asText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  document.addEventListener(REPLY, function (event) {
    var answer;
    try { answer = JSON.parse(event.detail); } catch (error) { return; }
    var call = pending.get(answer && answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if (answer.ok === true) call.resolve(answer.value);
    else call.reject(asText(answer.error === undefined ? "no answer" : answer.error));
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = next++, text;
      try {
        text = JSON.stringify({ id: id, command: String(command),
                                args: args === undefined || args === null ? {} : args });
      } catch (error) {
        reject(asText(error));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent(REQUEST, { detail: text }));
    });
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

// The bridge's half, in a world of its own that the page cannot reach: only it can post to the
// shell, and it stamps every call with the origin of the document it really runs in. A page that
// is being replaced can then never speak for the document that replaces it.
constexpr std::string_view k_world_script = R"JS((function () {
  "use strict";
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velm;
  if (!channel) return;
  document.addEventListener("velm-bridge-request", function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (error) { return; }
    if (!call || typeof call !== "object") return;
    function answer(text) {
      var reply;
      try { reply = JSON.parse(text); } catch (error) { reply = { ok: false, error: "malformed answer" }; }
      reply.id = call.id;
      document.dispatchEvent(new CustomEvent("velm-bridge-reply", { detail: JSON.stringify(reply) }));
    }
    channel.postMessage(JSON.stringify({ origin: location.origin, command: call.command, args: call.args }))
      .then(answer, function (error) { answer(JSON.stringify({ ok: false, error: String(error && error.message || error) })); });
  });
})();)JS";

} // namespace

std::string_view bridge_page_script() {
    return k_page_script;
}

std::string_view bridge_world_script() {
    return k_world_script;
}

std::optional<PageCall> parse_page_call(std::string_view json_text) {
    auto message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object())
        return std::nullopt;
    auto command = message.find("command");
    auto origin = message.find("origin");
    if (command == message.end() || !command->is_string() || origin == message.end() ||
        !origin->is_string())
        return std::nullopt;
    PageCall call{command->get<std::string>(), nlohmann::json::object(),
                  origin->get<std::string>()};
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
