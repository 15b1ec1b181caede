// The transport for the VLESS kinds: runs Xray-core with a generated configuration.
#pragma once

#include "config/subscription_config.h"
#include "platform/timings.h"
#include "transport/transport.h"

#include <filesystem>

namespace korvanta {

// Holds everything a start needs. start is const, so the same object can be started again, each
// time on the HTTP port it is given.
class XrayTransport : public Transport {
 public:
  XrayTransport(std::filesystem::path binary, ProtocolServer server, std::filesystem::path config_dir,
                Timings timings)
      : binary_(std::move(binary)),
        server_(std::move(server)),
        config_dir_(std::move(config_dir)),
        timings_(timings) {}

  std::string name() const override;
  Result<RunningTransport, TransportError> start(const rt::Executor& ex,
                                                 std::uint16_t http_port) const override;

  const std::filesystem::path& binary() const { return binary_; }
  const ProtocolServer& server() const { return server_; }
  const std::filesystem::path& config_dir() const { return config_dir_; }

 private:
  // The Xray program; start fails with binary_not_found when no program exists at this path.
  std::filesystem::path binary_;
  ProtocolServer server_;
  // Folder for the generated configurations, created on each start if it is absent.
  std::filesystem::path config_dir_;
  Timings timings_;
};

}  // namespace korvanta
