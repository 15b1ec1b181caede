/*
 * Answers the page's and the tray's status and proxy-mode queries, each reading or writing the
 * shared state under its lock.
 */
#include "commands/connection.h"

#include "manager/status.h"
#include "platform/log.h"

namespace korvanta::commands {

rt::Task<CommandAnswer> get_status(CommandContext ctx) {
  ConnectionStatus status;
  {
    auto st = co_await ctx.state->lock();
    status = build_status(*st);
  }
  co_return to_json(status);
}

rt::Task<CommandAnswer> get_current_status(CommandContext ctx) {
  nlohmann::ordered_json answer;
  {
    auto st = co_await ctx.state->lock();
    ConnectionStatus status = build_status(*st);
    answer = to_json(status);
    // The mode shown comes from whether a TUN process is stored, not from the chosen proxy_mode,
    // so it reflects the routing actually in use.
    if (!status.connected)
      answer["proxy_mode"] = nullptr;
    else
      answer["proxy_mode"] = st->tun_process ? "tun" : "system-proxy";
  }
  co_return answer;
}

rt::Task<CommandAnswer> get_proxy_mode(CommandContext ctx) {
  auto st = co_await ctx.state->lock();
  co_return nlohmann::ordered_json(std::string(proxy_mode_name(st->proxy_mode)));
}

rt::Task<CommandAnswer> set_proxy_mode(CommandContext ctx, ProxyMode mode) {
  auto st = co_await ctx.state->lock();
  ProxyMode old = st->proxy_mode;
  // Only the stored choice changes. A live connection keeps its routing, since connect reads
  // proxy_mode only when it installs a winner.
  st->proxy_mode = mode;
  log::info(log::target::kCommands, "Proxy mode changed: {} -> {}", proxy_mode_name(old),
            proxy_mode_name(mode));
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace korvanta::commands
