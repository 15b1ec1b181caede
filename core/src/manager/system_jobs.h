// The desktop's settings tool and `ip`, run on the blocking pool so that the engine thread goes
// on while they run. Each job keeps the services record alive until it has ended.
#pragma once

#include "manager/services.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "proxy/proxy_error.h"
#include "tun/route_exclusion.h"
#include "tun/tun_error.h"

#include <cstdint>
#include <memory>

namespace korvanta::jobs {

using ServicesPtr = std::shared_ptr<const Services>;

rt::Task<Result<Unit, ProxyError>> set_system_proxy(ServicesPtr services, std::uint16_t port);
rt::Task<Result<Unit, ProxyError>> restore_system_proxy(ServicesPtr services);
rt::Task<bool> is_own_proxy_active(ServicesPtr services);

rt::Task<Result<IpAddress, TunError>> default_gateway(ServicesPtr services);
rt::Task<Result<Unit, TunError>> add_route_exclusion(ServicesPtr services, IpAddress target, IpAddress gateway);
rt::Task<Result<Unit, TunError>> remove_route_exclusion(ServicesPtr services, IpAddress target);

}  // namespace korvanta::jobs
