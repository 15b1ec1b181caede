// Time from Transport::start to the first TCP connection accepted on its HTTP port, with the
// product's own delays: Xray-core (v2ray standing in) and the fake NaiveProxy with its SOCKS5
// instance. Prints the median of ten runs and its ratio to the delays the start must sit out.
#include "naive/naive_transport.h"
#include "platform/runtime.h"
#include "platform/timings.h"
#include "support/temp_dir.h"
#include "support/naive_server.h"
#include "support/v2ray_rig.h"
#include "transport/local_ports.h"
#include "xray/xray_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace korvanta;
using Clock = std::chrono::steady_clock;

// Milliseconds from start to the first connection, or a negative number on failure.
double measure(rt::Runtime& runtime, const Transport& transport, bool want_socks) {
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) return -1;
  auto t0 = Clock::now();
  auto started = transport.start(runtime.executor(), *port);
  if (!started) {
    fmt::print(stderr, "start failed: {}\n", started.error().text());
    return -1;
  }
  auto limit = t0 + std::chrono::seconds(20);
  while (!connect_local_port(*port)) {
    if (Clock::now() > limit) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto t1 = Clock::now();
  if (want_socks && !started->socks_port) fmt::print(stderr, "no SOCKS5 port in this run\n");
  runtime.block_on(started->stop());
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void report(const char* what, std::vector<double> runs, double floor_ms) {
  std::sort(runs.begin(), runs.end());
  double median = (runs[runs.size() / 2 - 1] + runs[runs.size() / 2]) / 2;
  fmt::print("{}: median {:.1f} ms over {} runs (min {:.1f}, max {:.1f}); floor {:.0f} ms; ratio {:.3f}\n",
             what, median, runs.size(), runs.front(), runs.back(), floor_ms, median / floor_ms);
}

}  // namespace

int main() {
  rt::Runtime runtime(2);
  testing::TempDir dir;
  // NaiveProxy's configurations go to the cache folder; this run's is its own.
  testing::ScopedEnv cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
  const Timings t;
  constexpr int kRuns = 10;

  if (testing::V2rayRig::v2ray()) {
    testing::V2rayRig rig(dir.path());
    if (!rig.ok()) {
      fmt::print(stderr, "v2ray rig: {}\n", rig.error);
      return 1;
    }
    const auto config_dir = dir / "xray-configs";
    XrayTransport xray(rig.wrapper, rig.server, config_dir, t);
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
      double ms = measure(runtime, xray, false);
      if (ms < 0) return 1;
      runs.push_back(ms);
    }
    report("Xray-core (v2ray)", runs, static_cast<double>(t.config_delete_delay.count()));
  } else {
    fmt::print("v2ray is not installed; Xray-core not measured\n");
  }

  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  NaiveTransport naive(KORVANTA_FAKE_NAIVE, testing::naive_server(), t);
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    double ms = measure(runtime, naive, true);
    if (ms < 0) return 1;
    runs.push_back(ms);
  }
  // The SOCKS5 check ends when the instance answers, so only the two deletions are sat out.
  report("NaiveProxy (fake) with SOCKS5", runs, static_cast<double>((2 * t.config_delete_delay).count()));
  return 0;
}
