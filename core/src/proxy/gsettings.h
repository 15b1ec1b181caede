// Reads and writes of GNOME's settings through the `gsettings` tool.
#pragma once

#include "platform/result.h"
#include "platform/system_tools.h"
#include "proxy/proxy_error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

// GNOME's proxy schemas: the mode, and the host and port of each protocol.
inline constexpr std::string_view kProxySchema = "org.gnome.system.proxy";
inline constexpr std::string_view kHttpProxySchema = "org.gnome.system.proxy.http";
inline constexpr std::string_view kHttpsProxySchema = "org.gnome.system.proxy.https";

// One write or other command with exactly four arguments; success when it exited with 0.
Result<Unit, ProxyError> run_gsettings(const SystemTools& tools, std::string_view a,
                                       std::string_view b, std::string_view c, std::string_view d);

// The printed value of `get schema key`, trimmed and unquoted; nullopt only when the tool could
// not be started. The exit status is not looked at.
std::optional<std::string> read_gsettings_text(const SystemTools& tools, std::string_view schema,
                                               std::string_view key);

// The printed value parsed as a port; nullopt when unstartable or unparsable.
std::optional<std::uint16_t> read_gsettings_port(const SystemTools& tools, std::string_view schema,
                                                 std::string_view key);

// Every leading and trailing apostrophe removed.
std::string_view strip_single_quotes(std::string_view text);

// Decimal digits with at most one leading "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace korvanta
