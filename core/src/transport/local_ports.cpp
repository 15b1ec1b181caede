/*
 * Probes loopback ports by binding and listening briefly, and scans ranges for the first port that
 * probes free.
 */
#include "transport/local_ports.h"

#include "platform/unique_fd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace korvanta {
namespace {

// Address and port in network byte order.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::optional<std::uint16_t> probe_port(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  int one = 1;
  // With address reuse, a port whose old connections linger in TIME_WAIT still probes free.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return std::nullopt;
  auto addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  if (::listen(fd.get(), 128) != 0) return std::nullopt;
  return port;
}

std::optional<std::uint16_t> find_free_port(std::uint16_t first, std::uint16_t last) {
  // The counter is 32-bit so that a range ending at 65535 stops, where a 16-bit counter would wrap
  // to 0 and never pass last. An empty range (first > last) yields nothing.
  for (std::uint32_t port = first; port <= last; ++port) {
    if (auto free = probe_port(static_cast<std::uint16_t>(port))) return free;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> find_socks_port(std::uint16_t http_port) {
  for (std::uint32_t port = kSocksPortFirst; port <= kSocksPortLast; ++port) {
    // The two ranges share port 10900. With http_port 10900, the first probe is at 10901.
    if (port == http_port) continue;
    if (auto free = probe_port(static_cast<std::uint16_t>(port))) return free;
  }
  return std::nullopt;
}

bool connect_local_port(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  auto addr = loopback(port);
  // Blocks until the connect succeeds or fails. The socket closes when fd goes out of scope.
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace korvanta
