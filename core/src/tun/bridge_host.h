#pragma once

#include "platform/result.h"
#include "platform/runtime.h"
#include "tun/route_exclusion.h"
#include "tun/tun_error.h"

#include <string>
#include <vector>

namespace korvanta {

// The server host's address through the system resolver, on the blocking pool: the first IPv4
// result, else the first IPv6 one. An address literal resolves to itself.
rt::Task<Result<IpAddress, TunError>> resolve_bridge_host(std::string host);

// The choice among resolver results, in the resolver's order.
std::optional<IpAddress> pick_bridge_address(const std::vector<IpAddress>& results);

}  // namespace korvanta
