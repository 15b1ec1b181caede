// The helpers that send the page its events. Payloads go out as compact JSON; callers ignore a
// failure to deliver.
#pragma once

#include "manager/status.h"
#include "platform/app_handle.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace korvanta {

namespace event {
inline constexpr std::string_view kConnectionStatus = "connection-status";
inline constexpr std::string_view kConnectivityVerified = "connectivity-verified";
inline constexpr std::string_view kConnectivityWarning = "connectivity-warning";
inline constexpr std::string_view kTunActive = "tun-active";
inline constexpr std::string_view kTunFallback = "tun-fallback";
inline constexpr std::string_view kEmergencyCdnMode = "emergency-cdn-mode";
inline constexpr std::string_view kEmergencyWhitelistMode = "emergency-whitelist-mode";
}  // namespace event

Result<Unit, std::string> emit_connection_status(AppHandle& app, const ConnectionStatus& status);
Result<Unit, std::string> emit_json_event(AppHandle& app, std::string_view name,
                                          const nlohmann::ordered_json& payload);
Result<Unit, std::string> emit_bool_event(AppHandle& app, std::string_view name, bool value);

}  // namespace korvanta
