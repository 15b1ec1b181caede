// The transport for the kind "naive": an HTTP instance of NaiveProxy on the given port, and when
// it can, a second instance serving SOCKS5 for TUN mode.
#pragma once

#include "config/subscription_config.h"
#include "platform/process.h"
#include "platform/timings.h"
#include "transport/transport.h"

#include <filesystem>
#include <string_view>

namespace korvanta {

class NaiveTransport : public Transport {
 public:
  NaiveTransport(std::filesystem::path binary, ProtocolServer server, Timings timings)
      : binary_(std::move(binary)), server_(std::move(server)), timings_(timings) {}

  std::string name() const override { return "NaiveProxy"; }
  Result<RunningTransport, TransportError> start(const rt::Executor& ex,
                                                 std::uint16_t http_port) const override;

  const std::filesystem::path& binary() const { return binary_; }
  const ProtocolServer& server() const { return server_; }

 private:
  std::filesystem::path binary_;
  ProtocolServer server_;
  Timings timings_;
};

// Starts one instance with its forwarders on `ex`; on failure deletes the configuration file.
Result<Child, TransportError> spawn_naive_process(const rt::Executor& ex, const std::filesystem::path& binary,
                                                  const std::filesystem::path& config,
                                                  std::string_view program);

}  // namespace korvanta
