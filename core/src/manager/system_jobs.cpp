/*
 * Wraps each blocking system operation in a lambda and awaits it on the blocking pool with
 * rt::run_blocking. These are the proxy's set, restore and own-proxy check, the default-gateway
 * lookup, and adding and removing route exclusions. Every lambda captures the services pointer and
 * its arguments by value, so nothing it uses lives in the suspended coroutine's frame.
 */
#include "manager/system_jobs.h"

namespace korvanta::jobs {

rt::Task<Result<Unit, ProxyError>> set_system_proxy(ServicesPtr services, std::uint16_t port) {
  auto job = [services, port] { return services->proxy->set(port); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<Unit, ProxyError>> restore_system_proxy(ServicesPtr services) {
  auto job = [services] { return services->proxy->restore(); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<bool> is_own_proxy_active(ServicesPtr services) {
  auto job = [services] { return services->proxy->is_own_active(); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<IpAddress, TunError>> default_gateway(ServicesPtr services) {
  // Qualified with korvanta:: so the call reaches the free function taking tools, not this jobs::
  // function of the same name; the two route calls below do the same.
  auto job = [services] { return korvanta::default_gateway(services->tools); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<Unit, TunError>> add_route_exclusion(ServicesPtr services, IpAddress target, IpAddress gateway) {
  auto job = [services, target, gateway] { return korvanta::add_route_exclusion(target, gateway, services->tools); };
  co_return co_await rt::run_blocking(std::move(job));
}

rt::Task<Result<Unit, TunError>> remove_route_exclusion(ServicesPtr services, IpAddress target) {
  auto job = [services, target] { return korvanta::remove_route_exclusion(target, services->tools); };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace korvanta::jobs
