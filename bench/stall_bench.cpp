// How long the runtime's one thread is held: a timer ticks every millisecond on the runtime and
// each tick's lateness is taken, through a first connect with its connectivity check (the
// system's root set read afresh), a rotation, a disconnect, an update check and the fetch of a
// large subscription. Beside them, in the same run, the same root set read on the runtime's
// thread itself. System-proxy mode on the keyfile backend, v2ray on loopback as the first
// transport and the fake NaiveProxy as the second. Not a test: nothing passes or fails here.
//
// korvanta_stall_bench [rounds]: the longest stall of each step in each round, and the most
// processor time the runtime's thread spent between two ticks, then the worst of the rounds.
#include "commands/connect.h"
#include "commands/rotation.h"
#include "manager/events.h"
#include "platform/http.h"
#include "support/connection_rig.h"
#include "support/loopback.h"
#include "support/v2ray_rig.h"
#include "../tests/updater/update_rig.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace korvanta;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr const char* kSteps[] = {"connect + connectivity check", "rotation", "disconnect", "update check",
                                  "large subscription fetch", "root set read on the runtime (reference)"};
constexpr std::size_t kStepCount = std::size(kSteps);

void raise_to(std::atomic<long>& slot, long us) {
  long seen = slot;
  while (us > seen && !slot.compare_exchange_weak(seen, us)) {
  }
}

// Per step, in microseconds: the longest lateness of a tick, and the most processor time the
// runtime's thread spent between two ticks. A late tick with little processor time behind it
// waited for a core, not for our code.
struct Stalls {
  std::atomic<std::size_t> step{kStepCount};
  std::atomic<long> worst[kStepCount] = {};
  std::atomic<long> busiest[kStepCount] = {};
  std::atomic<bool> stop{false};

  void begin(std::size_t s) {
    worst[s] = 0;
    busiest[s] = 0;
    step = s;
  }
  void record(long late_us, long busy_us) {
    std::size_t s = step;
    if (s >= kStepCount) return;
    raise_to(worst[s], late_us);
    raise_to(busiest[s], busy_us);
  }
};

long thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1'000'000L + t.tv_nsec / 1000;
}

// Every millisecond; a tick that came late starts the next period from now, so one stall counts
// once and not as a burst of late ticks after it.
rt::Task<void> tick(std::shared_ptr<Stalls> stalls) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Steady::now();
  long cpu = thread_cpu_us();
  while (!stalls->stop) {
    due += 1ms;
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    const auto now = Steady::now();
    const long cpu_now = thread_cpu_us();
    stalls->record(std::chrono::duration_cast<std::chrono::microseconds>(now - due).count(), cpu_now - cpu);
    cpu = cpu_now;
    if (now - due > 1ms) due = now;
  }
}

nlohmann::json vless(const ProtocolServer& s) {
  return {{"host", s.host}, {"port", s.port},  {"uuid", *s.uuid}, {"transport", *s.transport},
          {"path", *s.path}, {"sni", *s.sni}};
}

// v2ray's server first, a NaiveProxy server second, and `extra` more servers of the first group.
std::string document(const ProtocolServer& server, std::size_t extra) {
  nlohmann::json servers = nlohmann::json::array({vless(server)});
  for (std::size_t n = 0; n < extra; ++n) {
    auto more = vless(server);
    more["host"] = fmt::format("node-{}.bench.korvanta.test", n);
    servers.push_back(std::move(more));
  }
  nlohmann::json naive = {{"host", "127.0.0.1"}, {"port", 443}, {"username", "u"}, {"password", "p"}};
  nlohmann::json doc = {{"version", 3},
                        {"protocols", {{{"type", "vless_ws"}, {"priority", 1}, {"servers", servers}},
                                       {{"type", "naive"}, {"priority", 2}, {"servers", {naive}}}}},
                        {"routing", {{"ru_exit", nlohmann::json::array()},
                                     {"warp", nlohmann::json::array()},
                                     {"block", nlohmann::json::array()}}},
                        {"settings", {{"device_limit", 3}, {"expire_at", "2030-01-01"}}}};
  return doc.dump();
}

rt::Task<void> forget_subscription(std::shared_ptr<AppState> state) {
  auto st = co_await state->lock();
  st->config.reset();
  st->transports.clear();
}

// Whether the connectivity check has reported since the first `seen` events.
bool verified(const testing::RecordingAppHandle& app, std::size_t seen) {
  auto events = app.events();
  return std::any_of(events.begin() + static_cast<std::ptrdiff_t>(std::min(seen, events.size())), events.end(),
                     [](const auto& e) { return e.name == event::kConnectivityVerified; });
}

void expect(bool ok, std::string_view what) {
  if (ok) return;
  fmt::print(stderr, "{} failed\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing::ConnectionRig rig(testing::quick_timings());
  if (!rig.ok()) {
    fmt::print(stderr, "{}\n", rig.error);
    return 1;
  }
  rig.install("naive", KORVANTA_FAKE_NAIVE);
  rig.services->timings = Timings{};
  testing::UpdateRig updates;
  rig.services->updater = updates.settings();
  // The trace server's certificate is not in the system's set: the https attempt fails on it
  // after the set is read, and the http one answers.
  auto trace_chain = testing::make_chain("trace", {.ip_addresses = {"127.0.0.1"}});
  testing::LoopbackHttpsServer trace_https(trace_chain.served_chain_pem(), trace_chain.leaf.key_pem());
  testing::OriginServer trace_http("fl=1\nip=192.0.2.80\n");
  rig.services->trace = TraceEndpoint{.https_url = fmt::format("https://127.0.0.1:{}/cdn-cgi/trace", trace_https.port()),
                                      .http_url = fmt::format("http://127.0.0.1:{}/cdn-cgi/trace", trace_http.port())};
  const std::string small = document(rig.v2ray->server, 0);
  const std::string large = document(rig.v2ray->server, 5000);

  // What the read costs where it now runs, on another thread than the runtime's.
  auto t0 = Steady::now();
  expect(http::read_system_roots() != nullptr, "reading the system's root set");
  const double read_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();

  auto stalls = std::make_shared<Stalls>();
  auto ticker = std::async(std::launch::async, [&] { rig.runtime.block_on(tick(stalls)); });
  std::vector<std::vector<double>> figures(kStepCount), busy(kStepCount);
  for (int round = 0; round < rounds; ++round) {
    rig.services->roots = std::make_shared<http::RootSet>();
    rig.runtime.block_on(forget_subscription(rig.ctx.state));
    rig.serve(small);
    std::this_thread::sleep_for(50ms);

    stalls->begin(0);
    const auto seen = rig.app->events().size();
    expect(rig.call("connect").text == R"("connected")", "connect");
    expect(testing::eventually([&] { return verified(*rig.app, seen); }), "connectivity check");

    stalls->begin(1);
    rig.runtime.block_on(commands::rotate_transport(rig.ctx, "Bench rotation"));
    expect(rig.call("get_status").text.find("NaiveProxy") != std::string::npos, "rotation");

    stalls->begin(2);
    expect(rig.call("disconnect").text == R"("disconnected")", "disconnect");

    stalls->begin(3);
    updates.server.script({{200, updates.manifest("0.1.2", updates.package_url(testing::kUpdateHost), "sig")}});
    expect(rig.call("check_for_updates").ok, "update check");

    stalls->begin(4);
    rig.serve(large);
    rig.runtime.block_on(commands::prefetch_subscription(rig.ctx));

    stalls->begin(5);
    std::promise<void> read;
    asio::post(rig.runtime.executor(), [&] {
      (void)http::read_system_roots();
      read.set_value();
    });
    read.get_future().get();
    std::this_thread::sleep_for(10ms);
    stalls->step = kStepCount;

    std::vector<std::string> line;
    for (std::size_t s = 0; s < kStepCount; ++s) {
      figures[s].push_back(static_cast<double>(stalls->worst[s]) / 1000.0);
      busy[s].push_back(static_cast<double>(stalls->busiest[s]) / 1000.0);
      line.push_back(fmt::format("{:.1f} ({:.1f})", figures[s].back(), busy[s].back()));
    }
    fmt::print("round {}: {} ms, stall (busy)\n", round + 1, fmt::join(line, " / "));
  }
  stalls->stop = true;
  ticker.get();

  fmt::print("\nthe runtime's longest stall, a 1 ms timer on it, worst of {} rounds (median); then the most\n"
             "processor time its thread spent between two ticks, worst (median):\n",
             rounds);
  for (std::size_t s = 0; s < kStepCount; ++s) {
    auto v = figures[s];
    auto b = busy[s];
    std::sort(v.begin(), v.end());
    std::sort(b.begin(), b.end());
    fmt::print("  {:<42} {:6.1f} ms ({:.1f})   busy {:5.1f} ms ({:.1f})\n", kSteps[s], v.back(), v[v.size() / 2],
               b.back(), b[b.size() / 2]);
  }
  fmt::print("the system's root set read on another thread: {:.1f} ms\n", read_ms);
  fmt::print("large subscription: {:.0f} KiB\n", static_cast<double>(large.size()) / 1024.0);
  return 0;
}
