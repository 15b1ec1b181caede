/*
 * Holds the page-side script and builds the JSON replies and event scripts the native side sends
 * into the page.
 */
#include "shell/bridge_script.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvanta::shell {

std::string_view bridge_script() {
  // The early return keeps a second injection from replacing the frozen object; invoke resolves
  // with r.value or throws r.error, the two shapes reply_resolved and reply_rejected produce.
  return R"JS((() => {
  if (window.__KORVANTA__) return;
  const ipc = window.webkit.messageHandlers.ipc;
  const callbacks = new Map();
  let nextId = 1;
  const bridge = {
    invoke(cmd, args = {}) {
      let message;
      try {
        message = JSON.stringify({ cmd, args });
      } catch (e) {
        return Promise.reject(String(e));
      }
      return ipc.postMessage(message).then((reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw r.error;
      });
    },
    callback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    run(id, payload) {
      const fn = callbacks.get(id);
      if (fn) fn(payload);
    },
  };
  Object.defineProperty(window, "__KORVANTA__", { value: Object.freeze(bridge) });
})();
)JS";
}

// json is inserted unescaped and must already be valid JSON; "null" gives
// {"ok":true,"value":null}.
std::string reply_resolved(std::string_view json) { return fmt::format(R"({{"ok":true,"value":{}}})", json); }

std::string reply_rejected(std::string_view text) {
  // The replace handler substitutes invalid UTF-8 in the text instead of letting dump throw.
  return nlohmann::json{{"ok", false}, {"error", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_delivery_script(std::uint64_t handler, std::string_view payload_json) {
  // When the bridge object is missing, the guard turns the call into a no-op.
  return fmt::format("window.__KORVANTA__&&window.__KORVANTA__.run({},{});", handler, payload_json);
}

}  // namespace korvanta::shell
