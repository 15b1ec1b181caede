// The subscription document, as accepted from the panel. Records own their fields by value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvanta {

struct ProtocolServer {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> uuid;
  std::optional<std::string> transport;
  std::optional<std::string> path;
  std::optional<std::string> mode;
  std::optional<nlohmann::json> padding;
  std::optional<std::string> security;
  std::optional<std::string> sni;
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> fingerprint;
  std::optional<std::string> public_key;
  std::optional<std::string> short_id;
  std::optional<bool> cdn;
  std::optional<bool> cf_worker;

  bool operator==(const ProtocolServer&) const = default;
};

struct ProtocolConfig {
  std::string type;
  std::uint32_t priority = 0;
  std::vector<ProtocolServer> servers;

  bool operator==(const ProtocolConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> ru_exit;
  std::vector<std::string> warp;
  std::vector<std::string> block;

  bool operator==(const RoutingConfig&) const = default;
};

struct SubscriptionSettings {
  std::uint32_t device_limit = 0;
  std::string expire_at;

  bool operator==(const SubscriptionSettings&) const = default;
};

struct WhitelistModeConfig {
  bool enabled = false;
  std::vector<ProtocolConfig> protocols;
  std::vector<std::string> reality_sni;

  bool operator==(const WhitelistModeConfig&) const = default;
};

struct EmergencyConfig {
  bool cdn_mode = false;
  bool whitelist_mode = false;

  bool operator==(const EmergencyConfig&) const = default;
};

struct SubscriptionConfig {
  std::uint32_t version = 0;
  std::vector<ProtocolConfig> protocols;
  RoutingConfig routing;
  SubscriptionSettings settings;
  std::optional<WhitelistModeConfig> whitelist_mode;
  std::optional<EmergencyConfig> emergency;

  bool operator==(const SubscriptionConfig&) const = default;
};

}  // namespace korvanta
