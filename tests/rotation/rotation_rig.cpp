#include "rotation/rotation_rig.h"

#include "commands/rotation.h"
#include "manager/race.h"
#include "transport/local_ports.h"

#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

namespace korvanta::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A generous bound for what the tests wait for; reaching it is a failure, not a measurement.
constexpr auto kPatience = 20s;

rt::Task<std::optional<Result<RunningTransport, TransportError>>> started_task(std::shared_ptr<const Transport> t,
                                                                               std::uint16_t port) {
  co_return co_await start_transport_blocking(std::move(t), port);
}

bool eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

void StartLog::add(Start s) {
  std::lock_guard lk(m_);
  starts_.push_back(std::move(s));
  cv_.notify_all();
}

std::vector<StartLog::Start> StartLog::starts() const {
  std::lock_guard lk(m_);
  return starts_;
}

bool StartLog::wait_for(std::size_t n) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, kPatience, [&] { return starts_.size() >= n; });
}

Result<RunningTransport, TransportError> NamedTransport::start(std::uint16_t http_port) const {
  auto r = inner_.start(http_port);
  if (!r) return r;
  r->name = name_;
  StartLog::Start s{name_, http_port, {r->process.pid()}};
  if (r->secondary_process) s.pids.push_back(r->secondary_process->pid());
  log_->add(std::move(s));
  return r;
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool process_gone(pid_t pid) {
  return eventually([pid] { return !process_alive(pid); });
}

bool port_answers(std::uint16_t port) { return connect_local_port(port); }

ConnectionRig::ConnectionRig() {
  // The fake must have read its file before the delete and be listening at the SOCKS5 check, also
  // on a busy machine.
  services->timings = Timings{.health_pause_base = 10ms,
                              .config_delete_delay = 300ms,
                              .naive_socks_check_delay = 300ms,
                              .tun_health_delay = 100ms,
                              .fetch_timeout = 5s,
                              .fetch_retry_unit = 1ms};
  services->tools = desktop.tools();
  services->proxy = std::make_shared<SystemProxy>(desktop.tools());
  ctx = CommandContext{std::make_shared<AppState>(), app, services};
  fs::create_directories(dir / "bin");
  for (const char* mode : {"naive", "naive-socks-exit", "naive-silent"})
    fs::create_symlink(KORVANTA_FAKE_NAIVE, dir / "bin" / mode);
}

std::shared_ptr<const Transport> ConnectionRig::transport(std::string name, std::string host, Fake fake) {
  const char* mode = fake == Fake::Serve ? "naive" : fake == Fake::NoSocks ? "naive-socks-exit" : "naive-silent";
  ProtocolServer server;
  server.host = std::move(host);
  server.port = 443;
  server.username = "user";
  server.password = "secret";
  return std::make_shared<NamedTransport>(std::move(name), NaiveTransport(dir / "bin" / mode, server, services->timings),
                                          started);
}

std::optional<RunningTransport> ConnectionRig::start_answering(const std::shared_ptr<const Transport>& t) {
  auto port = find_free_port(kHttpPortFirst, kHttpPortLast);
  if (!port) {
    ADD_FAILURE() << "no free port";
    return std::nullopt;
  }
  auto running = std::move(*runtime.block_on(started_task(t, *port)));
  if (!running) {
    ADD_FAILURE() << running.error().text();
    return std::nullopt;
  }
  if (!eventually([&] { return port_answers(*port); })) {
    ADD_FAILURE() << t->name() << " never answered";
    return std::nullopt;
  }
  return std::move(running).value();
}

void ConnectionRig::connect_through(const std::shared_ptr<const Transport>& t, TransportList list) {
  auto running = start_answering(t);
  ASSERT_TRUE(running);
  auto st = state();
  st->active = std::move(*running);
  st->transports = std::move(list);
  st->status = Connected{};
  st->generation = 7;
  st->connected_at = std::chrono::steady_clock::now() - 42s;
  st->exit_ip = "198.51.100.1";
}

AppState::Ref ConnectionRig::state() const {
  auto st = ctx.state->try_lock();
  if (!st) throw std::logic_error("the state is locked");
  return std::move(*st);
}

void ConnectionRig::rotate(std::string reason) { runtime.block_on(commands::rotate_transport(ctx, std::move(reason))); }

std::vector<std::string> ConnectionRig::event_names() const {
  std::vector<std::string> out;
  for (const auto& e : app->events()) out.push_back(e.name);
  return out;
}

std::vector<std::string> ConnectionRig::events() const {
  std::vector<std::string> out;
  for (const auto& e : app->events()) out.push_back(e.name + " " + e.payload);
  return out;
}

std::vector<std::string> ConnectionRig::messages(log::Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace korvanta::testing
