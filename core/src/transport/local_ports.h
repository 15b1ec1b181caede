// Loopback ports: probing for a free one, and a bare connection attempt.
#pragma once

#include <cstdint>
#include <optional>

namespace korvanta {

inline constexpr std::uint16_t kHttpPortFirst = 10800;
inline constexpr std::uint16_t kHttpPortLast = 10900;
inline constexpr std::uint16_t kSocksPortFirst = 10900;
inline constexpr std::uint16_t kSocksPortLast = 11000;

// The port itself when a listening socket (with address reuse) can be set up on 127.0.0.1 at it;
// the socket is closed at once, so nothing reserves the port.
std::optional<std::uint16_t> probe_port(std::uint16_t port);

// The first port of [first, last] that probes free.
std::optional<std::uint16_t> find_free_port(std::uint16_t first, std::uint16_t last);

// The first free port of the SOCKS5 range other than the HTTP port of the same start, which the
// engine may not have bound yet.
std::optional<std::uint16_t> find_socks_port(std::uint16_t http_port);

// One TCP connection to 127.0.0.1 at the port, closed at once. Blocking, with no time limit of its
// own.
bool connect_local_port(std::uint16_t port);

}  // namespace korvanta
