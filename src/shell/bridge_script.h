// The page side of the bridge (injected at document start) and the texts the native side sends
// into the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::shell {

// Defines window.__KORVANTA__ with invoke(cmd, args), callback(fn) and run(id, payload).
std::string_view bridge_script();

// The reply to one invoke, as the text the page's promise receives: resolved with the JSON
// value `json`, or rejected with `text`.
std::string reply_resolved(std::string_view json);
std::string reply_rejected(std::string_view text);

// The script that hands `payload_json` to the page callback `handler`.
std::string event_delivery_script(std::uint64_t handler, std::string_view payload_json);

}  // namespace korvanta::shell
