// Transports over the fake NaiveProxy under names of the caller's choosing, with a record of what
// each start ran, for the rotation tests and the rotation benchmark.
#pragma once

#include "naive/naive_transport.h"
#include "platform/timings.h"

#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvanta::testing {

// What the fake is called as: serve, serve HTTP without SOCKS5, or never answer.
enum class Fake { Serve, NoSocks, Silent };

// The pids and port of every start of the test's transports, in order.
class StartLog {
 public:
  struct Start {
    std::string name;
    std::uint16_t http_port;
    std::vector<pid_t> pids;
  };
  void add(Start s);
  std::vector<Start> starts() const;
  // Waits until so many starts have happened; false after a generous bound.
  bool wait_for(std::size_t n) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<Start> starts_;
};

// A NaiveProxy transport over the fake, with a display name of its own.
class NamedTransport : public Transport {
 public:
  NamedTransport(std::string name, NaiveTransport inner, std::shared_ptr<StartLog> log)
      : name_(std::move(name)), inner_(std::move(inner)), log_(std::move(log)) {}
  std::string name() const override { return name_; }
  Result<RunningTransport, TransportError> start(const rt::Executor& ex, std::uint16_t http_port) const override;

 private:
  std::string name_;
  NaiveTransport inner_;
  std::shared_ptr<StartLog> log_;
};

// Links the fake under the names of its modes into `bin`.
void link_fake_naive(const std::filesystem::path& bin);
// A transport of that name and server host over the fake linked into `bin`.
std::shared_ptr<const Transport> fake_transport(const std::filesystem::path& bin, std::string name, std::string host,
                                                Fake fake, const Timings& timings, std::shared_ptr<StartLog> log);

// Whether a process of that pid is still alive (a zombie counts as gone).
bool process_alive(pid_t pid);
// Waits until it is gone; false after a generous bound.
bool process_gone(pid_t pid);
bool port_answers(std::uint16_t port);
// Polls `done` until it holds; false after a generous bound.
bool eventually(const std::function<bool()>& done);

}  // namespace korvanta::testing
