// The Xray-core configuration document for one server.
#pragma once

#include "config/subscription_config.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace korvanta {

// Keys of every object come out in ascending byte order (the default json object sorts them).
nlohmann::json build_xray_config(const ProtocolServer& server, std::uint16_t http_port,
                                 std::optional<std::uint16_t> socks_port);

// The document as written to disk: two-space indentation, no final line feed.
std::string xray_config_text(const nlohmann::json& config);

// "VLESS+Reality", "VLESS+WS+CF", "VLESS+XHTTP+CDN", "VLESS+WS" or "VLESS+XHTTP".
std::string xray_display_name(const ProtocolServer& server);

}  // namespace korvanta
