// How long the setup hook holds the main thread: the crash recovery and the tray step, with no
// markers and with every marker a crashed TUN-mode run can leave (its proxy still ours, two
// route exclusions, its tunnel still running, its configuration). The real `gsettings` on the
// keyfile backend and the real `ip` in a private network namespace; median of 15 runs each.
#include "../tests/desktop/fake_desktop.h"
#include "lib/setup.h"
#include "support/keyfile_desktop.h"
#include "support/link_store.h"
#include "support/netns/private_netns.h"
#include "support/recording_app_handle.h"
#include "tun/tun_config.h"
#include "tun/tun_marker.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

namespace korvanta {
namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void crash_leftovers(const testing::KeyfileDesktop& desktop, std::vector<Child>& tunnels) {
  {
    SystemProxy crashed(desktop.tools());
    (void)crashed.set(10850);
  }
  testing::netns_ip(fmt::format("route replace 192.0.2.7/32 via {}", testing::kNetnsGateway4));
  testing::netns_ip(fmt::format("-6 route replace 2001:db8::7/128 via {}", testing::kNetnsGateway6));
  const auto data = desktop.tools().data_folder();
  std::ofstream(data / ".route-exclusion") << "192.0.2.7\n2001:db8::7\n";
  std::ofstream(tun_config_path(desktop.tools())) << "tunnel: {}\n";
  SpawnOptions o;
  o.argv = {"sleep", "600"};
  o.stdout_mode = o.stderr_mode = Stdio::Null;
  if (auto child = Child::spawn(o)) {
    record_tun_process(desktop.tools(), child->pid());
    tunnels.push_back(std::move(*child));
  }
}

double run_once(bool with_markers) {
  testing::KeyfileDesktop desktop;
  std::filesystem::create_directories(desktop.tools().data_folder());
  auto services = std::make_shared<Services>();
  services->tools = desktop.tools();
  services->links = {std::make_shared<testing::LinkStore>(), desktop.tools().data_dir};
  services->proxy = std::make_shared<SystemProxy>(desktop.tools());
  std::vector<Child> tunnels;
  if (with_markers) crash_leftovers(desktop, tunnels);

  rt::Runtime runtime{1};
  auto handle = std::make_shared<testing::RecordingAppHandle>();
  testing::FakeDesktop shell(handle);
  SetupApp app{&shell, handle, std::make_shared<AppState>(), services, runtime.executor()};
  auto start = Clock::now();
  (void)setup_app(app);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace
}  // namespace korvanta

int main() {
  korvanta::testing::enter_private_netns();
  if (!korvanta::testing::netns_ready()) {
    std::printf("skipped: %s\n", korvanta::testing::netns_problem().c_str());
    return 0;
  }
  for (bool markers : {false, true}) {
    std::vector<double> runs;
    for (int i = 0; i < 15; ++i) runs.push_back(korvanta::run_once(markers));
    std::printf("setup_app on the main thread, %s: median %.1f ms (min %.1f, max %.1f)\n",
                markers ? "every marker present" : "no markers", korvanta::median(runs),
                *std::min_element(runs.begin(), runs.end()), *std::max_element(runs.begin(), runs.end()));
  }
}
