// The status record the page receives with "connection-status" and from get_status.
#pragma once

#include "manager/app_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvanta {

struct ConnectionStatus {
  bool connected = false;
  std::optional<std::string> protocol;
  std::optional<std::string> server;
  std::uint64_t uptime_secs = 0;
  std::optional<std::string> error;
  std::optional<std::string> exit_ip;

  bool operator==(const ConnectionStatus&) const = default;
};

// Keys in declared order.
nlohmann::ordered_json to_json(const ConnectionStatus& s);

// Built from the state as it stands; the caller holds the lock.
ConnectionStatus build_status(const AppStateData& state,
                              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Whole seconds since `since`, never negative.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point now);

}  // namespace korvanta
