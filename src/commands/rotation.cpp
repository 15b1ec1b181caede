/*
 * Moves the live connection onto the next transport of the cached list. The manager makes the swap
 * and hands back the locked state, and that lock is held through the routing move and the status
 * update. The routing move first takes down the old TUN process, the old route exclusion and any
 * secondary Xray. It then either brings TUN back over the new transport's own SOCKS5 port, when
 * TUN was running before, or points the system proxy at the new HTTP port.
 */
#include "commands/rotation.h"

#include "commands/catalogue.h"
#include "commands/routing.h"
#include "commands/supervision.h"
#include "manager/events.h"
#include "manager/rotation.h"
#include "manager/status.h"
#include "manager/system_jobs.h"
#include "platform/log.h"
#include "tun/bridge_host.h"
#include "tun/tun_process.h"

#include <fmt/format.h>

#include <utility>

namespace korvanta::commands {
namespace {

constexpr auto kTarget = log::target::kCommands;

// What the routing needs of the new transport.
struct NewTransport {
  std::string server;
  // None means the new transport has no SOCKS5 port, so TUN cannot come back over it.
  std::optional<std::uint16_t> socks_port;
  std::uint16_t http_port = 0;
};

// TUN mode over the new transport's own SOCKS5 port. True when it runs again; every failure has
// been told already, or is one of those the page is not told about.
rt::Task<bool> bring_tun_back(const CommandContext& ctx, AppStateData& st, const NewTransport& next) {
  if (!next.socks_port) {
    log::warn(kTarget, "TUN was active but new transport lacks SOCKS5 — TUN not re-established");
    emit_tun_fallback(*ctx.app, "Новый транспорт не поддерживает SOCKS5 — TUN не восстановлен.");
    co_return false;
  }
  auto ip = co_await resolve_bridge_host(next.server);
  // These early returns have added nothing yet, so there is nothing to undo.
  if (!ip) co_return false;
  auto gateway = co_await jobs::default_gateway(ctx.services);
  if (!gateway) co_return false;
  auto added = co_await jobs::add_route_exclusion(ctx.services, *ip, *gateway);
  if (!added) co_return false;

  auto program = co_await find_binary(ctx.app, "hev-socks5-tunnel");
  auto tunnel = co_await start_tun(program, *next.socks_port, ctx.services->tools, ctx.services->timings);
  if (!tunnel) {
    auto text = display_tun_error(tunnel.error());
    log::warn(kTarget, "TUN restart failed after rotation: {}", text);
    (void)co_await jobs::remove_route_exclusion(ctx.services, *ip);
    emit_tun_fallback(*ctx.app, fmt::format("TUN не запустился после ротации: {}", text));
    co_return false;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  // The tunnel's end watch is bound to the current `st.generation`, so it ignores the tunnel once
  // this connection has gone.
  keep_tun_process(ctx, ex, st, std::move(tunnel).value());
  // Stored only once the tunnel is kept, so the next rotation or teardown removes the route
  // together with the tunnel.
  st.route_exclusion = *ip;
  log::info(kTarget, "TUN re-established after rotation (route exclusion for {} via {})", ip->to_string(),
            gateway->to_string());
  co_return true;
}

// The old routing down and the new one up, under the lock the swap was made under.
rt::Task<void> move_routing(const CommandContext& ctx, AppStateData& st, const NewTransport& next) {
  bool tun_before = false;
  // The slot is emptied before the stop, so the state never holds a tunnel that is being stopped.
  if (auto tunnel = std::exchange(st.tun_process, std::nullopt)) {
    tun_before = true;
    (void)co_await stop_tun(std::move(*tunnel), ctx.services->tools);
  }
  if (auto ip = std::exchange(st.route_exclusion, std::nullopt))
    (void)co_await jobs::remove_route_exclusion(ctx.services, *ip);
  // The secondary Xray is stopped and no new one is started. Any new TUN uses the new active
  // transport's SOCKS5 port directly.
  if (auto secondary = std::exchange(st.secondary_xray, std::nullopt)) co_await secondary->stop();

  bool tun_again = false;
  // TUN is tried only when it ran before the rotation, so a system-proxy connection stays on the
  // system proxy.
  if (tun_before) tun_again = co_await bring_tun_back(ctx, st, next);
  if (tun_again) {
    co_await unset_own_proxy(ctx, "System proxy unset after rotation — TUN-only mode",
                             "Failed to unset system proxy after TUN rotation");
  } else {
    // Reached when TUN was never on or could not come back. The proxy then follows the new
    // transport's HTTP port.
    auto set = co_await jobs::set_system_proxy(ctx.services, next.http_port);
    // Only logged here: unlike `set_proxy_locked`, no `proxy_warning` is stored and no event is
    // sent.
    if (!set) log::warn(kTarget, "Failed to update system proxy after rotation: {}", display_proxy_error(set.error()));
  }
  emit_tun_active(*ctx.app, tun_again);
}

}  // namespace

rt::Task<void> rotate_transport(CommandContext ctx, std::string reason) {
  // On success the returned reference still holds the lock, so the state stays locked until this
  // coroutine ends.
  auto rotated = co_await rotate_active_transport(ctx.state, ctx.services);
  if (!rotated) {
    log::warn(kTarget, "{}: rotation failed: {}", reason, rotated.error().text());
    co_return;
  }
  AppState::Ref st = std::move(rotated).value();
  log::info(kTarget, "{}: connection rotated successfully", reason);
  // With no active transport there is nothing to route, and no status is emitted.
  if (!st->active) co_return;
  NewTransport next{st->active->server, st->active->socks_port, st->active->http_port};
  co_await move_routing(ctx, *st, next);
  (void)emit_connection_status(*ctx.app, build_status(*st));
}

}  // namespace korvanta::commands
