/*
 * Validates what the page posts, turning every failure into the error text its promise is rejected
 * with. decode_bridge_message reads the whole text and checks the command envelope; the listen and
 * unlisten decoders then take the event name and a numeric id from that message's args object.
 */
#include "shell/bridge_message.h"

#include <fmt/format.h>

namespace korvanta::shell {
namespace {

constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// Event names are what the native side emits: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(const std::string& name) {
  // An empty name or any byte outside the set fails; "vpn:status" passes, "vpn status" fails on
  // the space.
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

Result<std::string, std::string> event_arg(const nlohmann::json& args, std::string_view command) {
  auto it = args.find("event");
  if (it == args.end()) return err(arg_error(command, "event", "missing required key event"));
  if (!it->is_string()) return err(arg_error(command, "event", "expected a string"));
  std::string name = it->get<std::string>();
  if (!valid_event_name(name))
    return err(arg_error(command, "event",
                         "event names may only hold letters, digits, '-', '/', ':' and '_'"));
  return name;
}

Result<std::uint64_t, std::string> id_arg(const nlohmann::json& args, std::string_view command,
                                          std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) return err(arg_error(command, key, fmt::format("missing required key {}", key)));
  // Only unsigned integers pass: 3 is accepted, while -1 and 3.0 are refused.
  if (!it->is_number_unsigned()) return err(arg_error(command, key, "expected an unsigned integer"));
  return it->get<std::uint64_t>();
}

}  // namespace

Result<BridgeMessage, std::string> decode_bridge_message(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the text and would accept what follows it.
  if (text.find('\0') != std::string_view::npos) return err(std::string("invalid message: not JSON"));
  // With exceptions off, bad JSON gives a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return err(std::string("invalid message: not JSON"));
  if (!doc.is_object()) return err(std::string("invalid message: expected an object"));
  auto cmd = doc.find("cmd");
  if (cmd == doc.end()) return err(std::string("invalid message: missing command name"));
  if (!cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return err(std::string("invalid message: the command name must be a non-empty string"));
  BridgeMessage m{cmd->get<std::string>(), nlohmann::json::object()};
  // A missing or null args becomes the empty object, which keeps args an object for every decoded
  // message.
  if (auto args = doc.find("args"); args != doc.end() && !args->is_null()) {
    if (!args->is_object()) return err(std::string("invalid message: the arguments must be an object"));
    m.args = std::move(*args);
  }
  return m;
}

Result<ListenArgs, std::string> decode_listen_args(const nlohmann::json& args) {
  auto event = event_arg(args, kListen);
  if (!event) return err(std::move(event).error());
  // target is optional, but when present must be an object whose kind is a string; nothing else in
  // it is read.
  if (auto t = args.find("target"); t != args.end() && !(t->is_object() && t->contains("kind") && (*t)["kind"].is_string()))
    return err(arg_error(kListen, "target", "expected an object with a string `kind`"));
  auto handler = id_arg(args, kListen, "handler");
  if (!handler) return err(std::move(handler).error());
  return ListenArgs{std::move(*event), *handler};
}

Result<UnlistenArgs, std::string> decode_unlisten_args(const nlohmann::json& args) {
  auto event = event_arg(args, kUnlisten);
  if (!event) return err(std::move(event).error());
  auto id = id_arg(args, kUnlisten, "eventId");
  if (!id) return err(std::move(id).error());
  return UnlistenArgs{std::move(*event), *id};
}

}  // namespace korvanta::shell
