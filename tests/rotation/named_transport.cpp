/*
 * Holds the shared helpers for the rotation tests. NamedTransport runs a NaiveTransport under its
 * own name and records the pids and port of each successful start in a StartLog shared with the
 * test; add wakes any wait_for sleeping on that log's condition variable. The other functions link
 * one fake NaiveProxy program under three mode names, build transports over it, and poll processes
 * and ports within a fixed bound.
 */
#include "rotation/named_transport.h"

#include "transport/local_ports.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace korvanta::testing {
namespace {

using namespace std::chrono_literals;

// A generous bound for what callers wait for; reaching it is a failure, not a measurement.
constexpr auto kPatience = 20s;

}  // namespace

// Checks before each sleep, so a condition that already holds returns at once. It polls every 5ms
// and gives up only once the bound has passed.
bool eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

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
  // The predicate form rechecks the count after every wake and returns false if the bound passes
  // first.
  return cv_.wait_for(lk, kPatience, [&] { return starts_.size() >= n; });
}

Result<RunningTransport, TransportError> NamedTransport::start(const rt::Executor& ex, std::uint16_t http_port) const {
  auto r = inner_.start(ex, http_port);
  // A failed start is returned unchanged and not recorded.
  if (!r) return r;
  r->name = name_;
  StartLog::Start s{name_, http_port, {r->process.pid()}};
  if (r->secondary_process) s.pids.push_back(r->secondary_process->pid());
  log_->add(std::move(s));
  return r;
}

void link_fake_naive(const std::filesystem::path& bin) {
  std::filesystem::create_directories(bin);
  for (const char* mode : {"naive", "naive-socks-exit", "naive-silent"})
    std::filesystem::create_symlink(KORVANTA_FAKE_NAIVE, bin / mode);
}

std::shared_ptr<const Transport> fake_transport(const std::filesystem::path& bin, std::string name, std::string host,
                                                Fake fake, const Timings& timings, std::shared_ptr<StartLog> log) {
  const char* mode = fake == Fake::Serve ? "naive" : fake == Fake::NoSocks ? "naive-socks-exit" : "naive-silent";
  ProtocolServer server;
  server.host = std::move(host);
  server.port = 443;
  server.username = "user";
  server.password = "secret";
  return std::make_shared<NamedTransport>(std::move(name), NaiveTransport(bin / mode, server, timings), std::move(log));
}

bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name in /proc stat sits in parentheses and may itself contain ')', so the state
  // letter is taken two characters after the last one. A missing file means there is no such
  // process.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool process_gone(pid_t pid) {
  return eventually([pid] { return !process_alive(pid); });
}

bool port_answers(std::uint16_t port) { return connect_local_port(port); }

}  // namespace korvanta::testing
