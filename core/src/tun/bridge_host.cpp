/*
 * Turns the bridge server's host into one IP address. Literals, including bracketed IPv6, are
 * taken as they are. Other names go to getaddrinfo on the blocking pool, and the first IPv4 result
 * is preferred over any IPv6 one.
 */
#include "tun/bridge_host.h"

#include "platform/exit_status.h"
#include "platform/ip_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <functional>

namespace korvanta {
namespace {

Result<std::vector<IpAddress>, std::string> lookup(const std::string& host) {
  namespace ip = boost::asio::ip;
  // c_str() would cut the name at an embedded NUL and look up a different host.
  if (host.find('\0') != std::string::npos) return err(std::string("invalid host name"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The service 443 and the stream socket type only shape the result list; the port itself is
  // discarded.
  int rc = ::getaddrinfo(host.c_str(), "443", &hints, &list);
  // EAI_SYSTEM puts the real cause in errno; every other code has its own text.
  if (rc != 0) return err(rc == EAI_SYSTEM ? os_error_text(errno) : std::string(::gai_strerror(rc)));
  std::vector<IpAddress> found;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type b;
      // Copies the raw network-order address bytes straight into the address type.
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      found.emplace_back(ip::make_address_v4(b));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      found.emplace_back(ip::make_address_v6(b));
    }
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

std::optional<IpAddress> pick_bridge_address(const std::vector<IpAddress>& results) {
  // For example, [v6 A, v4 B, v4 C] picks B, [v6 A, v6 D] picks A, and an empty list picks
  // nothing.
  for (const auto& a : results)
    if (a.is_v4()) return a;
  if (!results.empty()) return results.front();
  return std::nullopt;
}

rt::Task<Result<IpAddress, TunError>> resolve_bridge_host(std::string host) {
  if (auto address = parse_ip_address(host)) co_return *address;
  // "[v6]:443" is a socket address of its own, so a bracketed IPv6 literal is one too.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto inner = parse_ip_address(std::string_view(host).substr(1, host.size() - 2));
    if (inner && inner->is_v6()) co_return *inner;
  }

  // A closure handed straight to run_blocking is mis-copied by g++ 12; std::function is not.
  std::function<Result<std::vector<IpAddress>, std::string>()> job = [host] { return lookup(host); };
  auto results = co_await rt::run_blocking(std::move(job));
  // A resolver failure and an empty result list are both start failures, with distinct messages.
  if (!results)
    co_return err(TunError::start_failed(fmt::format("DNS resolve failed for {}: {}", host, results.error())));
  if (auto address = pick_bridge_address(*results)) co_return *address;
  co_return err(TunError::start_failed(fmt::format("no IP address found for {}", host)));
}

}  // namespace korvanta
