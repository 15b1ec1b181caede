/*
 * Builds the shared fixture for the rotation tests: short timings, a proxy and tools from the test
 * desktop, a fresh app state, and the fake NaiveProxy linked into dir/bin so transports can start.
 * Its helpers start a transport and wait until its port answers, install it as the connected
 * state, run a rotation to completion, and read back app events and log records.
 */
#include "rotation/rotation_rig.h"

#include "commands/rotation.h"
#include "support/engine_start.h"
#include "transport/local_ports.h"

namespace korvanta::testing {

using namespace std::chrono_literals;

RotationRig::RotationRig() {
  // A tunnel that fails must have exited by the tunnel's check, also on a busy machine.
  services->timings = Timings{.health_pause_base = 10ms,
                              .config_delete_delay = 50ms,
                              .naive_socks_check_delay = 300ms,
                              .tun_health_delay = 1500ms,
                              .fetch_timeout = 5s,
                              .fetch_retry_unit = 1ms};
  // The tools and the SystemProxy come from the same desktop, so proxy writes land where the tests
  // read.
  services->tools = desktop.tools();
  services->proxy = std::make_shared<SystemProxy>(desktop.tools());
  ctx = CommandContext{std::make_shared<AppState>(), app, services};
  link_fake_naive(dir / "bin");
}

void RotationRig::start_afresh() {
  logs.clear();
  // Services stay, so timings, the proxy and the link store carry over; only the app handle, state
  // and logs start again.
  app = std::make_shared<RecordingAppHandle>();
  app->set_resource_dir(dir / "res");
  ctx = CommandContext{std::make_shared<AppState>(), app, services};
}

std::shared_ptr<const Transport> RotationRig::transport(std::string name, std::string host, Fake fake) {
  return fake_transport(dir / "bin", std::move(name), std::move(host), fake, services->timings, started);
}

std::optional<RunningTransport> RotationRig::start_answering(const std::shared_ptr<const Transport>& t) {
  // Each failure is reported with ADD_FAILURE and gives nullopt, leaving the caller to assert.
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) {
    ADD_FAILURE() << "no free port";
    return std::nullopt;
  }
  auto running = testing::start_engine(runtime, t, *port);
  if (!running) {
    ADD_FAILURE() << running.error().text();
    return std::nullopt;
  }
  // A started engine counts only once its port accepts connections within the usual bound.
  if (!eventually([&] { return port_answers(*port); })) {
    ADD_FAILURE() << t->name() << " never answered";
    return std::nullopt;
  }
  return std::move(running).value();
}

void RotationRig::connect_through(const std::shared_ptr<const Transport>& t, TransportList list) {
  auto running = start_answering(t);
  // ASSERT_TRUE returns from this function on failure, leaving the state untouched.
  ASSERT_TRUE(running);
  auto st = state();
  st->active = std::move(*running);
  st->transports = std::move(list);
  st->status = Connected{};
  st->generation = 7;
  st->connected_at = std::chrono::steady_clock::now() - 42s;
  st->exit_ip = "198.51.100.1";
}

AppState::Ref RotationRig::state() const {
  auto st = ctx.state->try_lock();
  // try_lock never waits, so reaching for the state while something else holds it throws instead
  // of blocking the test.
  if (!st) throw std::logic_error("the state is locked");
  return std::move(*st);
}

// Blocks until the rotation has finished.
void RotationRig::rotate(std::string reason) { runtime.block_on(commands::rotate_transport(ctx, std::move(reason))); }

std::vector<std::string> RotationRig::event_names() const {
  std::vector<std::string> out;
  for (const auto& e : app->events()) out.push_back(e.name);
  return out;
}

std::vector<std::string> RotationRig::events() const {
  std::vector<std::string> out;
  // Joins event name and payload with a space, the form that emergency_events filters on.
  for (const auto& e : app->events()) out.push_back(e.name + " " + e.payload);
  return out;
}

std::vector<std::string> RotationRig::messages(log::Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace korvanta::testing
