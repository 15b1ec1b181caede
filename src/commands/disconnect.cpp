/*
 * Takes a connection down while holding the state lock once. It stops the routing first, then the
 * pending race, the supervision tasks and the active transport. It then clears the state, bumps
 * the generation and tells the page and the tray.
 */
#include "commands/disconnect.h"

#include "manager/events.h"
#include "manager/status.h"
#include "manager/system_jobs.h"
#include "platform/log.h"
#include "tray/tray_label.h"
#include "tun/tun_process.h"

namespace korvanta::commands {
namespace {
constexpr auto kTarget = log::target::kCommands;

template <class T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}
}  // namespace

rt::Task<void> stop_connection(AppStateData& st, std::shared_ptr<const Services> services) {
  st.proxy_warning.reset();
  if (auto tunnel = take(st.tun_process)) {
    auto stopped = co_await stop_tun(std::move(*tunnel), services->tools);
    if (!stopped) log::warn(kTarget, "Failed to stop TUN: {}", display_tun_error(stopped.error()));
  }
  if (auto ip = take(st.route_exclusion)) {
    auto removed = co_await jobs::remove_route_exclusion(services, *ip);
    if (!removed) log::warn(kTarget, "Failed to remove route exclusion: {}", display_tun_error(removed.error()));
  }
  if (auto secondary = take(st.secondary_xray)) {
    log::info(kTarget, "Stopping secondary Xray transport");
    co_await secondary->stop();
  }
  // Checked whatever the proxy mode, so a system proxy left over from system-proxy mode is undone
  // as well.
  bool own = co_await jobs::is_own_proxy_active(services);
  if (own) {
    auto restored = co_await jobs::restore_system_proxy(services);
    if (!restored) log::warn(kTarget, "Failed to unset system proxy: {}", display_proxy_error(restored.error()));
  }
}

rt::Task<std::string> disconnect_vpn(CommandContext ctx) {
  {
    auto st = co_await ctx.state->lock();
    co_await stop_connection(*st, ctx.services);
    // Cancelling the token ends a race that is still running; that connect then finds the status
    // and generation changed and reports "connection interrupted".
    if (auto token = take(st->cancel_token)) token->cancel();
    if (auto monitor = take(st->monitor_task)) monitor->abort();
    if (auto poller = take(st->poller_task)) poller->abort();
    if (auto active = take(st->active)) co_await active->stop();
    ctx.services->last_winner->reset();
    st->status = Disconnected{};
    st->connected_at.reset();
    st->last_emergency.reset();
    st->exit_ip.reset();
    // Bumping the generation makes any connect still in progress stop before it acts on this
    // state.
    ++st->generation;
    (void)emit_connection_status(*ctx.app, ConnectionStatus{});
  }
  update_tray_label(*ctx.app, false);
  co_return std::string("disconnected");
}

rt::Task<CommandAnswer> disconnect(CommandContext ctx) {
  auto text = co_await disconnect_vpn(std::move(ctx));
  co_return nlohmann::ordered_json(std::move(text));
}

}  // namespace korvanta::commands
