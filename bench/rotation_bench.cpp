// What a rotation costs, with the product's timings, the fake NaiveProxy as the transports and the
// system proxy on the keyfile backend, inside a private network namespace (loopback ports of its
// own). Prints the median of ten rotations between two healthy transports beside their floor (the
// new transport's start and the system proxy's five writes run by a small process, both measured
// in the same run, plus its first health pause, nominal 200 ms), and how long a disconnect and a status query wait while the new transport of a rotation never
// answers. Not a test: nothing here passes or fails on a figure.
#include "commands/connection.h"
#include "commands/disconnect.h"
#include "commands/rotation.h"
#include "platform/run_program.h"
#include "proxy/gsettings.h"
#include "rotation/named_transport.h"
#include "support/engine_start.h"
#include "support/keyfile_desktop.h"
#include "support/netns/private_netns.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"
#include "transport/local_ports.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace korvanta;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

rt::Task<std::optional<CommandAnswer>> status_of(CommandContext ctx) {
  co_return co_await commands::get_current_status(std::move(ctx));
}

// The five writes of a system proxy set, run one after another by a shell: the same `gsettings`
// runs, each started from a small process.
void five_writes_from_a_small_process(const testing::KeyfileDesktop& desktop, std::uint16_t port) {
  const auto set = [](std::string_view schema, std::string_view key, std::string_view value) {
    return fmt::format("gsettings set {} {} {} && ", schema, key, value);
  };
  const std::string script = set(kProxySchema, "mode", "manual") + set(kHttpProxySchema, "host", "127.0.0.1") +
                             set(kHttpProxySchema, "port", std::to_string(port)) +
                             set(kHttpsProxySchema, "host", "127.0.0.1") +
                             set(kHttpsProxySchema, "port", std::to_string(port)) + "true";
  auto run = run_program("/bin/sh", {"-c", script}, desktop.tools().child_env);
  if (!run || !run->success()) throw std::runtime_error("the five gsettings writes failed");
}

// What a disconnect waits before it can begin: the state's lock.
rt::Task<void> lock_once(std::shared_ptr<AppState> state) {
  auto st = co_await state->lock();
}

struct Bench {
  rt::Runtime runtime{4};
  testing::TempDir dir;
  testing::KeyfileDesktop desktop;
  testing::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  std::shared_ptr<testing::StartLog> log = std::make_shared<testing::StartLog>();
  std::shared_ptr<Services> services = std::make_shared<Services>();

  Bench() {
    services->tools = desktop.tools();
    services->proxy = std::make_shared<SystemProxy>(desktop.tools());
    testing::link_fake_naive(dir / "bin");
  }
  std::shared_ptr<const Transport> transport(std::string name, testing::Fake fake = testing::Fake::Serve) {
    return testing::fake_transport(dir / "bin", std::move(name), "203.0.113.10", fake, services->timings, log);
  }
  // Connected over the first of `list` in system-proxy mode, as a connect leaves it.
  CommandContext connected(TransportList list) {
    CommandContext ctx{std::make_shared<AppState>(), std::make_shared<testing::RecordingAppHandle>(), services};
    auto port = *find_free_port(kHttpPortFirst, kHttpPortLast);
    auto running = testing::start_engine(runtime, list.front(), port);
    if (!running || !testing::eventually([&] { return testing::port_answers(port); }))
      throw std::runtime_error("the first transport did not come up");
    (void)services->proxy->set(port);
    auto st = std::move(*ctx.state->try_lock());
    st->active = std::move(running).value();
    st->transports = std::move(list);
    st->status = Connected{};
    st->proxy_mode = ProxyMode::SystemProxy;
    st->connected_at = Clock::now();
    return ctx;
  }
  void disconnect(const CommandContext& ctx) { runtime.block_on(commands::disconnect_vpn(ctx)); }
};

void healthy_rotation(Bench& b) {
  constexpr int kRuns = 10;
  std::vector<double> rotation, start, proxy, writes;
  for (int i = 0; i < kRuns; ++i) {
    auto next = b.transport("A");
    auto ctx = b.connected({b.transport("X"), next});
    auto t0 = Clock::now();
    b.runtime.block_on(commands::rotate_transport(ctx, "Scheduled rotation"));
    rotation.push_back(ms_since(t0));
    if (ctx.state->try_lock().value()->active->name != "A") throw std::runtime_error("the rotation failed");
    b.disconnect(ctx);

    auto port = *find_free_port(kHttpPortFirst, kHttpPortLast);
    auto t1 = Clock::now();
    auto alone = next->start(b.runtime.executor(), port);
    start.push_back(ms_since(t1));
    if (alone) b.runtime.block_on(alone->stop());
    auto t2 = Clock::now();
    (void)b.services->proxy->set(port);
    proxy.push_back(ms_since(t2));
    auto t3 = Clock::now();
    five_writes_from_a_small_process(b.desktop, port);
    writes.push_back(ms_since(t3));
  }
  const double pause = static_cast<double>(b.services->timings.health_pause_base.count());
  const double floor = median(start) + median(writes) + pause;
  fmt::print("rotation between two healthy transports: median {:.1f} ms over {} runs (min {:.1f}, max {:.1f})\n",
             median(rotation), kRuns, *std::min_element(rotation.begin(), rotation.end()),
             *std::max_element(rotation.begin(), rotation.end()));
  fmt::print("  floor: the new transport's start, median {:.1f} ms, the five proxy writes from a small process, "
             "median {:.1f} ms, and the first health pause, {:.0f} ms nominal (0.7 to 1.3 times): {:.1f} ms; "
             "ratio {:.3f}\n",
             median(start), median(writes), pause, floor, median(rotation) / floor);
  fmt::print("  the system proxy's set from this process, for comparison: median {:.1f} ms\n", median(proxy));
}

// A rotation to a transport that never answers; after `delay` into its health checks a status
// query and then a disconnect arrive.
void disconnect_during_silent_rotation(Bench& b) {
  const std::chrono::milliseconds delays[] = {0ms, 100ms, 300ms, 700ms, 1500ms, 3000ms, 6000ms, 12000ms};
  std::vector<double> disconnect, status, lock;
  for (bool in_monitor : {true, false}) {
    for (auto delay : delays) {
      auto ctx = b.connected({b.transport("X"), b.transport("S", testing::Fake::Silent)});
      auto before = b.log->starts().size();
      auto rotation = rt::spawn(b.runtime.executor(), commands::rotate_transport(ctx, "Scheduled rotation"), "rotation");
      // Inside the monitor's task, a disconnect aborts the rotation; on its own it notices at
      // its next check.
      if (in_monitor) ctx.state->try_lock().value()->monitor_task = rotation;
      if (!b.log->wait_for(before + 1)) throw std::runtime_error("the silent transport did not start");
      std::this_thread::sleep_for(delay);
      auto t0 = Clock::now();
      (void)b.runtime.block_on(status_of(ctx));
      status.push_back(ms_since(t0));
      auto tl = Clock::now();
      b.runtime.block_on(lock_once(ctx.state));
      lock.push_back(ms_since(tl));
      auto t1 = Clock::now();
      b.disconnect(ctx);
      disconnect.push_back(ms_since(t1));
      b.runtime.block_on(rotation.join());
    }
  }
  // The same disconnect with no rotation running: its own work (the transport's stop and the
  // system proxy's restore through gsettings).
  std::vector<double> plain;
  for (int i = 0; i < 8; ++i) {
    auto ctx = b.connected({b.transport("X"), b.transport("S", testing::Fake::Silent)});
    auto t0 = Clock::now();
    b.disconnect(ctx);
    plain.push_back(ms_since(t0));
  }
  auto longest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  fmt::print("during a rotation whose new transport never answers ({} runs, 0 to 12 s into the checks, half inside "
             "the monitor's task):\n",
             disconnect.size());
  fmt::print("  wait for the state's lock (what a disconnect waits): longest {:.2f} ms, median {:.2f} ms (aim: under "
             "100 ms)\n",
             longest(lock), median(lock));
  fmt::print("  status query: longest {:.2f} ms, median {:.2f} ms\n", longest(status), median(status));
  fmt::print("  whole disconnect: longest {:.1f} ms, median {:.1f} ms; with no rotation running: longest {:.1f} ms, "
             "median {:.1f} ms\n",
             longest(disconnect), median(disconnect), longest(plain), median(plain));
}

// For scale: how long such a rotation runs when nothing stops it (the ten checks).
void silent_rotation_alone(Bench& b) {
  auto ctx = b.connected({b.transport("X"), b.transport("S", testing::Fake::Silent)});
  auto t0 = Clock::now();
  b.runtime.block_on(commands::rotate_transport(ctx, "Scheduled rotation"));
  fmt::print("the same rotation left to fail: {:.0f} ms (what a disconnect waited when the lock was held "
             "throughout)\n",
             ms_since(t0));
  b.disconnect(ctx);
}

}  // namespace

int main() {
  testing::enter_private_netns();
  if (!testing::netns_ready()) {
    fmt::print(stderr, "no private network namespace: {}\n", testing::netns_problem());
    return 1;
  }
  Bench b;
  healthy_rotation(b);
  disconnect_during_silent_rotation(b);
  silent_rotation_alone(b);
}
