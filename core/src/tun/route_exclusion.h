// The host route that keeps the server's own traffic out of the tunnel, through the current
// default gateway, recorded line by line in `.route-exclusion` so a crashed run can be undone.
// Every call blocks while `ip` runs.
#pragma once

#include "platform/result.h"
#include "platform/system_tools.h"
#include "tun/tun_error.h"

#include <boost/asio/ip/address.hpp>

#include <filesystem>
#include <optional>
#include <string_view>

namespace korvanta {

using IpAddress = boost::asio::ip::address;

// The gateway of the first "default via <address>" line of `ip route show default`.
std::optional<IpAddress> parse_default_gateway(std::string_view ip_output);

Result<IpAddress, TunError> default_gateway(const SystemTools& tools);
Result<Unit, TunError> add_route_exclusion(const IpAddress& target, const IpAddress& gateway,
                                           const SystemTools& tools);
// Always succeeds; the route and the marker line may not have existed.
Result<Unit, TunError> remove_route_exclusion(const IpAddress& target, const SystemTools& tools);

std::filesystem::path route_marker_path(const SystemTools& tools);

}  // namespace korvanta
