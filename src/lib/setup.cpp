#include "lib/setup.h"

#include "commands/catalogue.h"
#include "commands/connect.h"
#include "lib/startup_update.h"
#include "platform/log.h"
#include "proxy/stale_proxy.h"
#include "tray/tray.h"
#include "tun/route_exclusion.h"
#include "tun/stale_routes.h"
#include "tun/tun_config.h"
#include "tun/tun_marker.h"
#include "tun/tun_process.h"

namespace korvanta {
namespace {

// The recorded tunnel, killed only when it runs the program this client would start.
void stop_recorded_tunnel(const Services& services, const AppHandle& app) {
  cleanup_stale_tun_process(services.tools, [&app] { return commands::resolve_binary(app, "hev-socks5-tunnel"); });
}

// The tunnel and its route exclusion go with the client: a tunnel that outlives it would swallow
// the desktop's traffic towards a SOCKS5 port that is gone.
void stop_tunnel_for_exit(AppState& state, const Services& services, const AppHandle& app) {
  auto st = state.try_lock();
  if (!st) {
    // A connect or disconnect holds the state; the markers name what is running.
    stop_recorded_tunnel(services, app);
    cleanup_stale_route_exclusions(services.tools);
    return;
  }
  if (auto tunnel = std::exchange((*st)->tun_process, std::nullopt)) {
    if (auto stopped = stop_tun_blocking(std::move(*tunnel), services.tools); !stopped)
      log::warn(log::target::kDesktop, "Failed to stop TUN: {}", display_tun_error(stopped.error()));
  }
  if (auto ip = std::exchange((*st)->route_exclusion, std::nullopt)) (void)remove_route_exclusion(*ip, services.tools);
}

}  // namespace

void recover_system(const Services& services, const AppHandle& app) {
  cleanup_stale_proxy(*services.proxy);
  stop_recorded_tunnel(services, app);
  cleanup_stale_route_exclusions(services.tools);
  remove_tun_config(services.tools);
}

Result<Unit, std::string> setup_app(SetupApp& app) {
  recover_system(*app.services, *app.handle);

  CommandContext ctx{app.state, app.handle, app.services};
  if (auto tray = build_tray(TrayTarget{app.desktop, ctx, app.executor}); !tray) return tray;

  rt::spawn(app.executor, commands::prefetch_subscription(ctx), "prefetch_subscription");
  rt::spawn(app.executor, check_update_on_startup(ctx), "check_update_on_startup");
  return Unit{};
}

void on_run_event(AppState& state, const Services& services, const AppHandle& app, RunEvent event) {
  if (event != RunEvent::ExitRequested) return;
  stop_tunnel_for_exit(state, services, app);
  if (services.proxy->is_own_active()) (void)services.proxy->restore();
  remove_tun_config(services.tools);
}

}  // namespace korvanta
