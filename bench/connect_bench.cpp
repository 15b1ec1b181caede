// Connect latency from the command to its answer, in system-proxy mode with the keyfile backend
// and v2ray on loopback, beside the floor measured in the same run; the same with the first
// transport's binary missing; and the time of a disconnect. Median of 20 runs each.
//
// The race's pauses are random, so each run's floor is built from what that run drew, read off
// the time-stamped log: the health pause is the time from the engine's "spawned" record (the end
// of its start) to the race's "connected" record, which holds the drawn pause and one loopback
// connect; the stagger is the time from the first attempt's "spawn failed" record to the second
// engine's "spawned" record, less that engine's start. The start to its first accepted
// connection and one set_system_proxy are measured beside each run, on the same engine and the
// same desktop settings.
#include "platform/log.h"
#include "support/connection_rig.h"
#include "transport/local_ports.h"
#include "xray/xray_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace korvanta;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

class TimedLogger : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(log::Level, std::string_view, std::string_view message) override {
    std::lock_guard lk(m_);
    records_.push_back({Clock::now(), std::string(message)});
  }
  void flush() override {}
  void clear() {
    std::lock_guard lk(m_);
    records_.clear();
  }
  // When the first record holding `needle` came; none when no record does.
  std::optional<Clock::time_point> when(std::string_view needle) const {
    std::lock_guard lk(m_);
    for (const auto& [at, message] : records_)
      if (message.find(needle) != std::string::npos) return at;
    return std::nullopt;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<Clock::time_point, std::string>> records_;
};

TimedLogger g_log;

struct Figures {
  std::vector<double> runs;
  void add(double ms) { runs.push_back(ms); }
  double median() const {
    auto s = runs;
    std::sort(s.begin(), s.end());
    return (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
  }
  std::string text() const {
    return fmt::format("median {:.1f} ms (min {:.1f}, max {:.1f})", median(),
                       *std::min_element(runs.begin(), runs.end()), *std::max_element(runs.begin(), runs.end()));
  }
};

struct EngineStart {
  double start_ms;   // the start call itself
  double accept_ms;  // the start call to the first accepted connection
};

// The engine the race runs, started on its own: how long its start takes and when its HTTP port
// first accepts.
std::optional<EngineStart> start_engine(testing::ConnectionRig& rig) {
  XrayTransport xray(rig.v2ray->wrapper, rig.v2ray->server, rig.dir / "floor-configs", rig.services->timings);
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) return std::nullopt;
  auto t0 = Clock::now();
  auto started = xray.start(rig.runtime.executor(), *port);
  auto t1 = Clock::now();
  if (!started) return std::nullopt;
  while (!connect_local_port(*port)) {
    if (Clock::now() - t0 > std::chrono::seconds(20)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto t2 = Clock::now();
  rig.runtime.block_on(started->stop());
  return EngineStart{ms_between(t0, t1), ms_between(t0, t2)};
}

double one_proxy_set(testing::ConnectionRig& rig) {
  auto t0 = Clock::now();
  (void)rig.services->proxy->set(10899);
  auto t1 = Clock::now();
  (void)rig.services->proxy->restore();
  return ms_between(t0, t1);
}

// Runs `kRuns` connects against a rig serving `groups`; false when something failed.
bool measure(const char* title, const std::vector<testing::ConnectionRig::Group>& groups, bool first_missing) {
  testing::ConnectionRig rig{Timings{}};
  if (!rig.ok()) {
    fmt::print(stderr, "{}\n", rig.error);
    return false;
  }
  rig.serve(rig.document(groups));
  (void)rig.call("set_proxy_mode", {{"mode", "SystemProxy"}});
  // The first connect fetches the list; the measured ones use it from the cache.
  if (auto r = rig.call("connect"); !r.ok) {
    fmt::print(stderr, "connect: {}\n", r.text);
    return false;
  }
  (void)rig.call("disconnect");

  Figures connect, floor, disconnect, ratio;
  for (int i = 0; i < kRuns; ++i) {
    auto engine = start_engine(rig);
    double proxy_set = one_proxy_set(rig);
    if (!engine) {
      fmt::print(stderr, "the engine did not start on its own\n");
      return false;
    }

    g_log.clear();
    auto t0 = Clock::now();
    auto r = rig.call("connect");
    auto t1 = Clock::now();
    if (!r.ok) {
      fmt::print(stderr, "connect: {}\n", r.text);
      return false;
    }
    auto spawned = g_log.when(" spawned: HTTP port");
    auto healthy = g_log.when(" connected on port ");
    auto failed = g_log.when("spawn failed");
    if (!spawned || !healthy || (first_missing && !failed)) {
      fmt::print(stderr, "the race's records are not all there\n");
      return false;
    }
    double drawn = ms_between(*spawned, *healthy) + engine->accept_ms + proxy_set;
    if (first_missing) drawn += ms_between(*failed, *spawned) - engine->start_ms;

    auto t2 = Clock::now();
    (void)rig.call("disconnect");
    auto t3 = Clock::now();

    connect.add(ms_between(t0, t1));
    floor.add(drawn);
    ratio.add(ms_between(t0, t1) / drawn);
    disconnect.add(ms_between(t2, t3));
  }
  fmt::print("{}\n  connect:    {}\n  floor:      {}\n  ratio of medians {:.3f}; per-run ratio {:.3f} (min {:.3f}, max {:.3f})\n"
             "  disconnect: {}\n",
             title, connect.text(), floor.text(), connect.median() / floor.median(), ratio.median(),
             *std::min_element(ratio.runs.begin(), ratio.runs.end()),
             *std::max_element(ratio.runs.begin(), ratio.runs.end()), disconnect.text());
  return true;
}

}  // namespace

int main() {
  if (!testing::V2rayRig::v2ray()) {
    fmt::print("v2ray is not installed; nothing measured\n");
    return 0;
  }
  log::set_logger(&g_log);
  log::set_max_level(log::Level::Debug);
  bool ok = measure("healthy first transport (v2ray); floor = start to first accept + health pause + set_system_proxy",
                    {{"vless_ws", 1}}, false);
  // NaiveProxy first, with no binary in the resource folder: its start fails at once.
  ok = ok && measure("first transport's binary missing; floor = stagger + the second transport's floor",
                     {{"naive", 1}, {"vless_ws", 2}}, true);
  return ok ? 0 : 1;
}
