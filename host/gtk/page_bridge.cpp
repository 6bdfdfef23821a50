// The page side of the command bridge and the messages that cross it.
#include "host/gtk/page_bridge.h"

#include "host/gtk/access.h"

#include <initializer_list>
#include <utility>

namespace velm::gtk {

namespace {

// The page's half, in the page's own world: window.__VELM_HOST__ hands each call to the
// bridge's world through a DOM event and waits for the answering event. Rejections always carry
// a plain string, never an Error, whatever went wrong on the way. Every call settles: the world
// takes a request by cancelling its event, so a request nobody took is refused at once, and the
// answer comes on a node of the call's own that sits in the document only while the request is
// dispatched, so that document.open(), which drops every listener in the document, cannot take
// the answer's listener with it.
constexpr std::string_view k_page_script = R"JS((function () {
  "use strict";
  if (window.__VELM_HOST__) return;
  var REQUEST = "velm-bridge-request", REPLY = "velm-bridge-reply";
  var NOT_TAKEN = @REFUSED@, MAX_CALL = @MAX_CALL@, MALFORMED = @MALFORMED@;
  var listeners = new Map();
  function asText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var text, size = 0, tooLarge = {};
      try {
        // Counted while it is written, so a call over the bound is never written out whole.
        text = JSON.stringify({ command: String(command),
                                args: args === undefined || args === null ? {} : args },
                              function (key, value) {
                                size += key.length + (typeof value === "string" ? value.length : 8);
                                if (size > MAX_CALL) throw tooLarge;
                                return value;
                              });
      } catch (error) {
        reject(error === tooLarge ? MALFORMED : asText(error));
        return;
      }
      var node = document.createElement("velm-bridge-call");
      node.addEventListener(REPLY, function (event) {
        var answer = null;
        try { answer = JSON.parse(event.detail); } catch (error) { answer = null; }
        if (answer && answer.ok === true) resolve(answer.value);
        else reject(asText(answer && answer.error !== undefined ? answer.error : "no answer"));
      }, { once: true });
      var taken = false;
      try {
        (document.documentElement || document).appendChild(node);
        taken = !node.dispatchEvent(new CustomEvent(REQUEST, { detail: text, bubbles: true, cancelable: true }));
      } catch (error) {
        taken = false;
      }
      if (node.parentNode) node.parentNode.removeChild(node);
      if (!taken) reject(NOT_TAKEN);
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
// is being replaced can then never speak for the document that replaces it. The answer goes to
// the node the request came from.
constexpr std::string_view k_world_script = R"JS((function () {
  "use strict";
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velm;
  if (!channel) return;
  var MAX_CALL = @MAX_CALL@, MALFORMED = @MALFORMED@;
  document.addEventListener("velm-bridge-request", function (event) {
    var target = event.target, detail = event.detail, call = null;
    event.preventDefault();
    function reply(answer) {
      target.dispatchEvent(new CustomEvent("velm-bridge-reply", { detail: JSON.stringify(answer) }));
    }
    // Measured before anything is copied: a text has at least as many UTF-8 bytes as code units.
    if (typeof detail !== "string" || detail.length > MAX_CALL) {
      reply({ ok: false, error: MALFORMED });
      return;
    }
    try { call = JSON.parse(detail); } catch (error) { call = null; }
    if (!call || typeof call !== "object") {
      reply({ ok: false, error: MALFORMED });
      return;
    }
    function answer(text) {
      var answered;
      try { answered = JSON.parse(text); } catch (error) { answered = { ok: false, error: "malformed answer" }; }
      answered.id = call.id;
      reply(answered);
    }
    channel.postMessage(JSON.stringify({ origin: location.origin, command: call.command, args: call.args }))
      .then(answer, function (error) { answer(JSON.stringify({ ok: false, error: String(error && error.message || error) })); });
  });
})();)JS";

// The script with each @NAME@ replaced by its value.
std::string with_values(std::string_view script,
                        std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string text(script);
    for (const auto& [name, value] : values) {
        std::string mark = "@" + std::string(name) + "@";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), value);
    }
    return text;
}

std::string js_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump();
}

} // namespace

std::string_view bridge_page_script() {
    static const std::string script =
        with_values(k_page_script, {{"REFUSED", js_string(k_refused_text)},
                                    {"MAX_CALL", std::to_string(k_max_page_call_bytes)},
                                    {"MALFORMED", js_string(k_malformed_call_text)}});
    return script;
}

std::string_view bridge_world_script() {
    static const std::string script =
        with_values(k_world_script, {{"MAX_CALL", std::to_string(k_max_page_call_bytes)},
                                     {"MALFORMED", js_string(k_malformed_call_text)}});
    return script;
}

std::optional<PageCall> parse_page_call(std::string_view json_text) {
    if (json_text.size() > k_max_page_call_bytes)
        return std::nullopt;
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
