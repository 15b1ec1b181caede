// Decoding what the page posts to the "ipc" handler: {"cmd": name, "args": object}, and the
// arguments of the event plugin's two commands.
#pragma once

#include "platform/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::shell {

struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;  // always an object
};

Result<BridgeMessage, std::string> decode_bridge_message(std::string_view text);

struct ListenArgs {
  std::string event;
  std::uint64_t handler = 0;
};

struct UnlistenArgs {
  std::string event;
  std::uint64_t event_id = 0;
};

Result<ListenArgs, std::string> decode_listen_args(const nlohmann::json& args);
Result<UnlistenArgs, std::string> decode_unlisten_args(const nlohmann::json& args);

}  // namespace korvanta::shell
