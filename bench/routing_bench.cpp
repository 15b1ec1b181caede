// Prints what the blocking routing steps cost: medians of 20 runs of the own-proxy test and of
// setting the system proxy (keyfile backend), and of adding a route exclusion inside a private
// network namespace. Not a test: nothing here passes or fails on a figure.
#include "platform/ip_address.h"
#include "proxy/system_proxy.h"
#include "support/keyfile_desktop.h"
#include "support/netns/private_netns.h"
#include "tun/route_exclusion.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

double median_ms(int runs, const std::function<void()>& step) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return (ms[runs / 2 - 1] + ms[runs / 2]) / 2;
}

}  // namespace

int main() {
  using namespace korvanta;
  korvanta::testing::enter_private_netns();
  constexpr int kRuns = 20;

  korvanta::testing::KeyfileDesktop desktop;
  desktop.set_http({"manual", "127.0.0.1", 10850});
  SystemProxy proxy(desktop.tools());
  // The floor: one bare tool run, measured side by side on this (shared, noisy) machine.
  const double gsettings_floor = median_ms(kRuns, [&] {
    (void)run_program("gsettings", {"get", "org.gnome.system.proxy", "mode"}, desktop.tools().child_env);
  });
  std::printf("floor: one gsettings get:                        %7.2f ms\n", gsettings_floor);
  std::printf("is_own_proxy_active (3 gsettings runs):          %7.2f ms\n",
              median_ms(kRuns, [&] { (void)proxy.is_own_active(); }));
  std::printf("set_system_proxy, first in process (3 + 5 runs): %7.2f ms\n", median_ms(kRuns, [&] {
                SystemProxy fresh(desktop.tools());
                (void)fresh.set(10800);
              }));
  std::printf("set_system_proxy, snapshot taken (5 runs):       %7.2f ms\n",
              median_ms(kRuns, [&] { (void)proxy.set(10800); }));

  if (!korvanta::testing::netns_ready()) {
    std::printf("add_route_exclusion: skipped (%s)\n", korvanta::testing::netns_problem().c_str());
    return 0;
  }
  SystemTools tools;
  tools.data_dir = desktop.root() / "routes";
  auto target = *parse_ip_address("203.0.113.7");
  auto gateway = *parse_ip_address(korvanta::testing::kNetnsGateway4);
  const double ip_floor = median_ms(kRuns, [&] { (void)run_program("ip", {"route", "show", "default"}); });
  std::printf("floor: one ip route show:                        %7.2f ms\n", ip_floor);
  std::printf("add_route_exclusion (delete + add, namespace):   %7.2f ms\n",
              median_ms(kRuns, [&] { (void)add_route_exclusion(target, gateway, tools); }));
  (void)remove_route_exclusion(target, tools);
  return 0;
}
