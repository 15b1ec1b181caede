// What the connection manager starts transports through.
#pragma once

#include "platform/result.h"
#include "platform/runtime.h"
#include "transport/running_transport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace korvanta {

struct TransportError {
  enum class Kind { StartFailed, ProcessExited, HealthCheckFailed, BinaryNotFound };
  Kind kind;
  std::string detail;  // the payload; empty for ProcessExited

  static TransportError start_failed(std::string d) { return {Kind::StartFailed, std::move(d)}; }
  static TransportError process_exited() { return {Kind::ProcessExited, {}}; }
  static TransportError health_check_failed(std::string d) { return {Kind::HealthCheckFailed, std::move(d)}; }
  static TransportError binary_not_found(std::string d) { return {Kind::BinaryNotFound, std::move(d)}; }

  // "failed to start transport: {}", "transport process exited unexpectedly",
  // "health check failed: {}", "binary not found: {}".
  std::string text() const;
  bool operator==(const TransportError&) const = default;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::string name() const = 0;
  // Blocks for at least the configuration-delete delay; runs on the blocking pool. The tasks that
  // outlive the start (the deletion of the configuration once read, the output forwarders) run on
  // `ex`, the runtime's executor.
  virtual Result<RunningTransport, TransportError> start(const rt::Executor& ex,
                                                         std::uint16_t http_port) const = 0;
};

using TransportList = std::vector<std::shared_ptr<const Transport>>;

}  // namespace korvanta
