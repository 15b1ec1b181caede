#include "commands/supervision.h"

#include "commands/rotation.h"
#include "commands/routing.h"
#include "commands/disconnect.h"
#include "manager/events.h"
#include "manager/system_jobs.h"
#include "platform/exit_status.h"
#include "platform/log.h"
#include "transport/connectivity.h"
#include "transport/health.h"
#include "tray/tray_label.h"
#include "tun/tun_process.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace korvanta::commands {
namespace {

namespace asio = boost::asio;
constexpr auto kTarget = log::target::kCommands;
constexpr std::uint32_t kFailureLimit = 3;
constexpr std::uint32_t kConnectivityEvery = 12;
constexpr std::uint32_t kRotationEvery = 360;
constexpr std::string_view kLostConnection = "Соединение потеряно — VPN-процесс завершился";

rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}

rt::Task<Result<std::string, TransportError>> check_connectivity(const CommandContext& ctx, std::uint16_t port) {
  co_return co_await verify_connectivity(port, ctx.services->trace, ctx.services->timings.connectivity_deadline,
                                         ctx.services->roots);
}

void warn_page(AppHandle& app, const TransportError& error) {
  (void)emit_json_event(app, event::kConnectivityWarning,
                        nlohmann::ordered_json{{"message", fmt::format("VPN-туннель может не работать: {}", error.text())}});
}

// Stores and announces the address while its connection is the live one; false when it has gone.
// "connectivity-verified" clears the page's warnings, so one that still holds is sent again.
rt::Task<bool> store_exit_ip(const CommandContext& ctx, std::uint64_t generation, const std::string& ip) {
  auto st = co_await ctx.state->lock();
  if (!is_live_connection(*st, generation)) co_return false;
  st->exit_ip = ip;
  (void)emit_json_event(*ctx.app, event::kConnectivityVerified, nlohmann::ordered_json{{"exit_ip", ip}});
  if (st->proxy_warning)
    (void)emit_json_event(*ctx.app, event::kConnectivityWarning, nlohmann::ordered_json{{"message", *st->proxy_warning}});
  co_return true;
}

// Why the tunnel no longer carries traffic: its process ended, or the secondary Xray whose
// SOCKS5 port it uses did. None while both run.
std::optional<std::string> tunnel_failure(AppStateData& st) {
  if (auto status = st.tun_process->try_wait()) {
    auto text = exit_status_text(*status);
    log::warn(kTarget, "TUN process exited ({}), falling back to system proxy", text);
    return fmt::format("Процесс TUN (hev-socks5-tunnel) завершился: {}", text);
  }
  if (st.secondary_xray) {
    if (auto status = st.secondary_xray->process.try_wait()) {
      auto text = exit_status_text(*status);
      log::warn(kTarget, "Secondary Xray for TUN exited ({}), falling back to system proxy", text);
      return fmt::format("Вспомогательный Xray для TUN завершился: {}", text);
    }
  }
  return std::nullopt;
}

// The page must not show full protection once the tunnel is gone: the rest of it is taken down
// and the system proxy carries the traffic, as after a TUN failure at connect.
rt::Task<void> watch_tunnel(const CommandContext& ctx, std::uint64_t generation) {
  auto st = co_await ctx.state->lock();
  if (!is_live_connection(*st, generation) || !st->tun_process || !st->active) co_return;
  auto reason = tunnel_failure(*st);
  if (!reason) co_return;
  if (auto tunnel = take(st->tun_process)) {
    auto stopped = co_await stop_tun(std::move(*tunnel), ctx.services->tools);
    if (!stopped) log::warn(kTarget, "Failed to stop TUN: {}", display_tun_error(stopped.error()));
  }
  if (auto ip = take(st->route_exclusion)) {
    auto removed = co_await jobs::remove_route_exclusion(ctx.services, *ip);
    if (!removed) log::warn(kTarget, "Failed to remove route exclusion: {}", display_tun_error(removed.error()));
  }
  std::uint16_t port = st->active->http_port;
  if (st->secondary_xray) {
    if (st->secondary_xray->process.try_wait()) {
      auto secondary = take(st->secondary_xray);
      co_await secondary->stop();
    } else {
      port = st->secondary_xray->http_port;
    }
  }
  co_await set_proxy_locked(ctx, *st, port, ProxyContext::TunFallback);
  emit_tun_fallback(*ctx.app, *reason);
  emit_tun_active(*ctx.app, false);
}

// The monitor's fallback, as soon as the tunnel has ended. It acts on whichever tunnel the state
// holds by then, and only when that one has ended: after a disconnect, a rotation or a teardown
// the ended tunnel is gone from the state and a replacement still runs; of this and the tick, the
// first takes it.
rt::Task<void> fall_back_when_ended(CommandContext ctx, std::uint64_t generation, rt::Task<void> ended) {
  co_await std::move(ended);
  co_await watch_tunnel(ctx, generation);
}

// After the third failed health check in a row; the lock is held throughout.
rt::Task<void> tear_down_lost_connection(const CommandContext& ctx) {
  log::error(kTarget, "Connection lost — transport process died");
  auto st = co_await ctx.state->lock();
  if (auto active = take(st->active)) co_await active->stop();
  ctx.services->last_winner->reset();
  st->status = Disconnected{};
  st->connected_at.reset();
  // Our own handle: dropped, not aborted.
  st->monitor_task.reset();
  if (auto poller = take(st->poller_task)) poller->abort();
  st->last_emergency.reset();
  // Work begun for this connection must see that it has gone.
  ++st->generation;
  co_await stop_connection(*st, ctx.services);
  (void)emit_connection_status(*ctx.app, ConnectionStatus{.error = std::string(kLostConnection)});
  update_tray_label(*ctx.app, false);
}

}  // namespace

rt::Task<void> monitor_connection(CommandContext ctx, std::uint64_t generation) {
  std::uint32_t tick = 0;
  std::uint32_t failures = 0;
  for (;;) {
    co_await sleep_for(ctx.services->timings.monitor_interval);
    ++tick;
    std::uint16_t port = 0;
    {
      auto st = co_await ctx.state->lock();
      if (!st->active) co_return;
      port = st->active->http_port;
    }
    bool healthy = co_await check_transport_health(port);
    if (!healthy) {
      ++failures;
      log::warn(kTarget, "Health check failed ({}/{})", failures, kFailureLimit);
      if (failures < kFailureLimit) continue;
      co_await tear_down_lost_connection(ctx);
      co_return;
    }
    failures = 0;
    // The tunnel's own end is watched as it happens; this is the backstop for one whose end could
    // not be, and the only watch of the secondary Xray.
    co_await watch_tunnel(ctx, generation);

    if (tick % kConnectivityEvery == 0) {
      auto checked = co_await check_connectivity(ctx, port);
      if (checked) {
        log::debug(kTarget, "Periodic connectivity check OK — exit IP: {}", *checked);
        bool stored = co_await store_exit_ip(ctx, generation, *checked);
        if (!stored) co_return;
      } else {
        bool live = false;
        {
          auto st = co_await ctx.state->lock();
          live = is_live_connection(*st, generation);
        }
        if (!live) co_return;
        log::warn(kTarget, "Periodic connectivity check failed: {}", checked.error().text());
        warn_page(*ctx.app, checked.error());
      }
    }
    if (tick % kRotationEvery == 0) co_await rotate_transport(ctx, "Scheduled rotation");
  }
}

void keep_tun_process(const CommandContext& ctx, rt::Executor ex, AppStateData& st, Child tunnel) {
  st.tun_process = std::move(tunnel);
  auto ended = tun_ended(ex, *st.tun_process);
  rt::spawn(ex, fall_back_when_ended(ctx, st.generation, std::move(ended)), "TUN end watch");
}

rt::Task<void> verify_connection_task(CommandContext ctx, std::uint16_t http_port, std::uint64_t generation) {
  auto checked = co_await check_connectivity(ctx, http_port);
  if (checked) {
    log::info(kTarget, "VPN verified — exit IP: {}", *checked);
    bool stored = co_await store_exit_ip(ctx, generation, *checked);
    if (!stored) log::info(kTarget, "Exit IP {} dropped: its connection has gone", *checked);
    co_return;
  }
  log::error(kTarget, "VPN connectivity verification failed: {}", checked.error().text());
  auto st = co_await ctx.state->lock();
  if (is_live_connection(*st, generation)) warn_page(*ctx.app, checked.error());
}

}  // namespace korvanta::commands
