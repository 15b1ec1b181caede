// Prints the CPU time the client's own process spends on an idle connection watched by the
// monitor at the product's 5 s tick: a fake NaiveProxy transport, which also answers the trace.
// The transport's own process is not counted. Usage: korvanta_monitor_bench [seconds] (default
// 60; tick 12, the first connectivity check, falls in the first minute). Not a test.
#include "commands/supervision.h"
#include "naive/naive_transport.h"
#include "support/recording_app_handle.h"
#include "support/temp_dir.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvanta;
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  rt::Runtime runtime(2);
  testing::TempDir dir;
  setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_symlink(KORVANTA_FAKE_NAIVE, dir.path() / "bin" / "naive");

  auto services = std::make_shared<Services>();
  services->trace = TraceEndpoint{.https_url = "https://127.0.0.1:9/cdn-cgi/trace",
                                  .http_url = "http://127.0.0.1:9/cdn-cgi/trace"};
  ProtocolServer server;
  server.host = "192.0.2.10";
  server.port = 443;
  server.username = "user";
  server.password = "secret";
  NaiveTransport transport(dir.path() / "bin" / "naive", server, services->timings);
  auto started = transport.start(runtime.executor(), 10850);
  if (!started) {
    std::fprintf(stderr, "transport did not start: %s\n", started.error().text().c_str());
    return 1;
  }
  CommandContext ctx{std::make_shared<AppState>(), std::make_shared<testing::RecordingAppHandle>(), services};
  auto setup = [&]() -> rt::Task<void> {
    auto st = co_await ctx.state->lock();
    st->active = std::move(started).value();
    st->status = Connected{};
    st->generation = 1;
  };
  runtime.block_on(setup());

  double before = cpu_seconds();
  auto monitor = rt::spawn(runtime.executor(), commands::monitor_connection(ctx, 1), "connection monitor");
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  double used = cpu_seconds() - before;
  monitor.abort();

  auto* app = static_cast<testing::RecordingAppHandle*>(ctx.app.get());
  std::printf("idle connection, monitor tick %lld ms, %d s: CPU %.4f s = %.4f %% of one core (%zu events)\n",
              static_cast<long long>(services->timings.monitor_interval.count()), seconds, used,
              100.0 * used / seconds, app->events().size());
  std::printf("extrapolated to 10 minutes: %.3f s CPU\n", used * 600.0 / seconds);
  return 0;
}
