// The sole owner of a started transport.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvanta {

struct RunningTransport {
  std::string name;
  std::string server;
  std::optional<std::filesystem::path> leftover_config;
  std::optional<std::filesystem::path> leftover_secondary_config;
  std::optional<std::uint16_t> socks_port;
  std::uint16_t http_port = 0;
};

}  // namespace korvanta
