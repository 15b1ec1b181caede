/*
 * Sets up how desktop traffic reaches the connection's transport once it is connected.
 * `apply_routing` may first start a secondary Xray to gain a SOCKS5 port, then sets the system
 * proxy or enters TUN mode. TUN mode resolves the server's IP, finds the default gateway, adds a
 * host-route exclusion and starts hev-socks5-tunnel. Each TUN failure falls back to the system
 * proxy through `fall_back`. Every step that writes state re-takes the lock and checks
 * `is_live_connection(generation)` first, because slow awaits in between let a disconnect or
 * teardown happen meanwhile. The page learns the outcome through the "tun-active" and
 * "tun-fallback" events.
 */
#include "commands/routing.h"

#include "commands/catalogue.h"
#include "commands/supervision.h"
#include "manager/events.h"
#include "manager/race.h"
#include "manager/system_jobs.h"
#include "platform/log.h"
#include "transport/health.h"
#include "transport/local_ports.h"
#include "tun/bridge_host.h"
#include "tun/tun_process.h"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace korvanta::commands {
namespace {

namespace asio = boost::asio;
constexpr auto kTarget = log::target::kCommands;

// The timer waits on the executor of the calling coroutine.
rt::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Points the desktop's proxy at `port` while the connection is still the one being routed, under
// the lock, so that a teardown cannot slip in between the check and the change. False when the
// connection has gone.
rt::Task<bool> set_proxy_if_live(const CommandContext& ctx, std::uint64_t generation, std::uint16_t port,
                                 ProxyContext context) {
  // The lock is held across the proxy change itself, not only across the liveness check.
  auto st = co_await ctx.state->lock();
  if (!is_live_connection(*st, generation)) co_return false;
  co_await set_proxy_locked(ctx, *st, port, context);
  co_return true;
}

// The fallback after a TUN step failed: the system proxy carries the traffic.
rt::Task<std::optional<std::uint16_t>> fall_back(const CommandContext& ctx, std::uint64_t generation,
                                                 std::uint16_t port, std::string reason) {
  bool live = co_await set_proxy_if_live(ctx, generation, port, ProxyContext::Plain);
  // When the connection has gone, no events are sent and the caller learns that through none.
  if (!live) co_return std::nullopt;
  emit_tun_fallback(*ctx.app, reason);
  emit_tun_active(*ctx.app, false);
  co_return port;
}

// Stores what TUN mode started, or stops it when the connection went away meanwhile.
rt::Task<bool> keep_tunnel(const CommandContext& ctx, std::uint64_t generation, Child tunnel, IpAddress ip) {
  // The executor is taken before locking, because `keep_tun_process` spawns the tunnel's end watch
  // on it.
  auto ex = co_await asio::this_coro::executor;
  bool live = false;
  {
    auto st = co_await ctx.state->lock();
    live = is_live_connection(*st, generation);
    if (live) {
      keep_tun_process(ctx, ex, *st, std::move(tunnel));
      st->route_exclusion = ip;
      // This runs inside the lock, so TUN-only mode is fully in place before anyone else sees the
      // state.
      co_await unset_own_proxy(ctx, "System proxy unset — TUN-only mode",
                               "Failed to unset system proxy for TUN-only mode");
    }
  }
  // The lock is already released here. The cleanup below runs only for a tunnel that was never
  // stored.
  if (live) co_return true;
  (void)co_await stop_tun(std::move(tunnel), ctx.services->tools);
  (void)co_await jobs::remove_route_exclusion(ctx.services, ip);
  co_return false;
}

rt::Task<std::optional<std::uint16_t>> route_through_tun(const CommandContext& ctx, std::uint64_t generation,
                                                         std::uint16_t http, std::uint16_t socks) {
  std::optional<std::string> host;
  {
    // The lock is held only to read the server name and is released before the slow resolve and
    // route steps.
    auto st = co_await ctx.state->lock();
    if (!is_live_connection(*st, generation)) co_return std::nullopt;
    if (st->active) host = st->active->server;
  }
  // This path sends no "tun-fallback" reason and does not touch the system proxy. It only reports
  // "tun-active" false and returns the HTTP port.
  if (!host) {
    log::warn(kTarget, "No bridge host info available, falling back to system proxy");
    emit_tun_active(*ctx.app, false);
    co_return http;
  }

  auto ip = co_await resolve_bridge_host(*host);
  if (!ip) {
    auto e = display_tun_error(ip.error());
    log::warn(kTarget, "Failed to resolve bridge host {}: {}, falling back to system proxy", *host, e);
    auto fallback = fall_back(ctx, generation, http, fmt::format("Не удалось определить IP сервера: {}", e));
    co_return co_await std::move(fallback);
  }
  auto gateway = co_await jobs::default_gateway(ctx.services);
  if (!gateway) {
    auto e = display_tun_error(gateway.error());
    log::warn(kTarget, "Failed to get default gateway: {}, falling back to system proxy", e);
    auto fallback = fall_back(ctx, generation, http, fmt::format("Не удалось определить шлюз: {}", e));
    co_return co_await std::move(fallback);
  }
  auto added = co_await jobs::add_route_exclusion(ctx.services, *ip, *gateway);
  if (!added) {
    auto e = display_tun_error(added.error());
    log::warn(kTarget, "Failed to add route exclusion: {}, falling back to system proxy", e);
    // The reason text comes from `format_route_failure_reason`, for example "Не удалось добавить
    // маршрут: <error text>".
    auto fallback = fall_back(ctx, generation, http, format_route_failure_reason(e));
    co_return co_await std::move(fallback);
  }
  auto program = co_await find_binary(ctx.app, "hev-socks5-tunnel");
  auto tunnel = co_await start_tun(program, socks, ctx.services->tools, ctx.services->timings);
  if (!tunnel) {
    auto e = display_tun_error(tunnel.error());
    log::warn(kTarget, "TUN start failed: {}, removing route and falling back to system proxy", e);
    (void)co_await jobs::remove_route_exclusion(ctx.services, *ip);
    auto fallback = fall_back(ctx, generation, http, fmt::format("TUN не запустился: {}", e));
    co_return co_await std::move(fallback);
  }
  // False means the connection went away and `keep_tunnel` has already stopped the tunnel and
  // removed the route.
  bool kept = co_await keep_tunnel(ctx, generation, std::move(tunnel).value(), *ip);
  if (!kept) co_return std::nullopt;
  log::info(kTarget, "TUN mode active (route exclusion for {} via {})", ip->to_string(), gateway->to_string());
  // "tun-active" true is sent only after the tunnel is stored and the own proxy is unset.
  emit_tun_active(*ctx.app, true);
  co_return http;
}

}  // namespace

bool is_naive_name(std::string_view name) {
  // Only ASCII A–Z are lowered, and other bytes are kept. For example "NaiveProxy-EU" becomes
  // "naiveproxy-eu", which matches.
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("naive") != std::string::npos;
}

std::shared_ptr<const Transport> pick_secondary_transport(const TransportList& transports) {
  // List order decides. The result is nullptr when the list is empty or every name matches
  // "naive".
  for (const auto& t : transports)
    if (!is_naive_name(t->name())) return t;
  return nullptr;
}

std::string format_route_failure_reason(std::string_view tun_error_text) {
  return fmt::format("Не удалось добавить маршрут: {}", tun_error_text);
}

std::string_view system_proxy_mode_value() { return "system-proxy"; }

rt::Task<void> unset_own_proxy(const CommandContext& ctx, std::string_view unset, std::string_view failed) {
  // A proxy the client did not set is left as it is.
  bool own = co_await jobs::is_own_proxy_active(ctx.services);
  if (!own) co_return;
  auto restored = co_await jobs::restore_system_proxy(ctx.services);
  if (restored)
    log::info(kTarget, "{}", unset);
  else
    log::warn(kTarget, "{}: {}", failed, display_proxy_error(restored.error()));
}

void emit_tun_active(AppHandle& app, bool active) {
  nlohmann::ordered_json payload{{"active", active},
                                 {"mode", active ? std::string_view("tun") : system_proxy_mode_value()}};
  (void)emit_json_event(app, event::kTunActive, payload);
}

void emit_tun_fallback(AppHandle& app, const std::string& reason) {
  (void)emit_json_event(app, event::kTunFallback, nlohmann::ordered_json{{"reason", reason}});
}

// Only the log line depends on `context`. On success any stored warning is cleared. On failure the
// same text is stored and sent as "connectivity-warning".
rt::Task<void> set_proxy_locked(const CommandContext& ctx, AppStateData& st, std::uint16_t port, ProxyContext context) {
  auto set = co_await jobs::set_system_proxy(ctx.services, port);
  if (set) {
    st.proxy_warning.reset();
    co_return;
  }
  auto text = display_proxy_error(set.error());
  if (context == ProxyContext::TunFallback)
    log::warn(kTarget, "Failed to set system proxy (TUN fallback): {}", text);
  else
    log::warn(kTarget, "Failed to set system proxy: {}", text);
  st.proxy_warning = fmt::format("Не удалось настроить системный прокси: {}", text);
  (void)emit_json_event(*ctx.app, event::kConnectivityWarning, nlohmann::ordered_json{{"message", *st.proxy_warning}});
}

rt::Task<std::optional<RunningTransport>> start_secondary_xray(std::shared_ptr<const Transport> candidate,
                                                               std::shared_ptr<const Services> services) {
  // The HTTP port is the first free one in the `kHttpPortFirst`–`kHttpPortLast` range, and none is
  // returned when the range is full.
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) {
    log::warn(kTarget, "No free HTTP port for secondary Xray");
    co_return std::nullopt;
  }
  auto started = co_await start_transport_blocking(std::move(candidate), *port);
  if (!started) {
    log::warn(kTarget, "Secondary Xray spawn failed: {}", started.error().text());
    co_return std::nullopt;
  }
  if (!started->socks_port) {
    log::warn(kTarget, "Secondary Xray has no SOCKS5 port");
    co_return std::nullopt;
  }
  std::uint16_t socks = *started->socks_port;
  // At most 10 probes are made, each after a pause from `health_pause(timings, n)`, and the first
  // healthy probe ends the wait.
  for (unsigned n = 0; n < 10; ++n) {
    co_await sleep_for(health_pause(services->timings, n));
    bool healthy = co_await check_transport_health(socks);
    if (healthy) {
      log::info(kTarget, "Secondary Xray for TUN ready — SOCKS5 port {}", socks);
      co_return std::move(started).value();
    }
  }
  log::warn(kTarget, "Secondary Xray SOCKS5 health check failed on port {}", socks);
  co_return std::nullopt;
}

rt::Task<std::optional<std::uint16_t>> apply_routing(CommandContext ctx, RoutingInput in) {
  std::uint16_t http = in.http_port;
  std::optional<std::uint16_t> socks = in.socks_port;
  if (in.secondary_candidate) {
    auto secondary = co_await start_secondary_xray(in.secondary_candidate, ctx.services);
    // The winner's own HTTP and SOCKS5 ports stay in use.
    if (!secondary) {
      log::warn(kTarget, "Secondary Xray failed — falling back to NaiveProxy for everything (streaming may be buffered)");
    } else {
      auto st = co_await ctx.state->lock();
      // Gone meanwhile: the secondary Xray is released here, which stops it.
      if (!is_live_connection(*st, in.generation)) co_return std::nullopt;
      // From here the secondary's HTTP port feeds the system proxy and its SOCKS5 port feeds TUN.
      http = secondary->http_port;
      socks = secondary->socks_port;
      st->secondary_xray = std::move(*secondary);
      log::info(kTarget, "Secondary Xray for TUN: HTTP={} (system proxy), SOCKS5={} (TUN)", http, *socks);
    }
  }

  if (in.mode == ProxyMode::SystemProxy) {
    bool live = co_await set_proxy_if_live(ctx, in.generation, http, ProxyContext::Plain);
    if (!live) co_return std::nullopt;
    emit_tun_active(*ctx.app, false);
    co_return http;
  }
  // TUN mode was asked for but there is no SOCKS5 port, so the proxy is set with the `TunFallback`
  // log context.
  if (!socks) {
    log::warn(kTarget, "Transport does not support SOCKS5 — TUN mode unavailable, falling back to system proxy");
    bool live = co_await set_proxy_if_live(ctx, in.generation, http, ProxyContext::TunFallback);
    if (!live) co_return std::nullopt;
    emit_tun_fallback(*ctx.app, "Транспорт не поддерживает SOCKS5 — режим TUN недоступен. Используется системный прокси.");
    emit_tun_active(*ctx.app, false);
    co_return http;
  }
  co_return co_await route_through_tun(ctx, in.generation, http, *socks);
}

}  // namespace korvanta::commands
