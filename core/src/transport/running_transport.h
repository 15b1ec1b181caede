// The sole owner of a started transport: moved from owner to owner, never copied.
#pragma once

#include "platform/process.h"
#include "platform/runtime.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvanta {

class RunningTransport {
 public:
  RunningTransport() = default;
  // Release: SIGKILL to both processes without waiting (the reaper collects them), then the
  // leftover configuration files are deleted. Failures are ignored.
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
  std::optional<std::filesystem::path> leftover_config;
  std::optional<std::filesystem::path> leftover_secondary_config;
  std::optional<std::uint16_t> socks_port;
  std::uint16_t http_port = 0;

 private:
  void release();
};

}  // namespace korvanta
