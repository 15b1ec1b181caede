// The sole owner of a started transport: moved from owner to owner, never copied.
#pragma once

#include "platform/process.h"
#include "platform/runtime.h"
#include "transport/engine_config.h"

#include <cstdint>
#include <optional>
#include <string>

namespace korvanta {

class RunningTransport {
 public:
  RunningTransport() = default;
  // Release: SIGKILL to both processes without waiting (the reaper collects them), then the
  // configuration files still there are deleted, whether they wait for their engine or were left
  // over by a failed deletion. Failures are ignored.
  ~RunningTransport();
  RunningTransport(RunningTransport&& o) noexcept;
  RunningTransport& operator=(RunningTransport&& o) noexcept;
  RunningTransport(const RunningTransport&) = delete;
  RunningTransport& operator=(const RunningTransport&) = delete;

  // Kills the second process and waits for it, then the main one. Leaves files and handle alone.
  rt::Task<void> stop();

  Child process;
  std::optional<Child> secondary_process;
  std::string name;
  std::string server;
  ConfigFile config;
  ConfigFile secondary_config;
  std::optional<std::uint16_t> socks_port;
  std::uint16_t http_port = 0;

 private:
  void release();
};

}  // namespace korvanta
