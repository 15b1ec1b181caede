/*
 * Turns a TunError into a message for the user by putting a phrase chosen by its kind before the
 * detail.
 */
#include "tun/tun_error.h"

#include <fmt/format.h>

namespace korvanta {

std::string display_tun_error(const TunError& e) {
  switch (e.kind) {
    case TunError::Kind::StartFailed: return fmt::format("failed to start TUN: {}", e.detail);
    case TunError::Kind::StopFailed: return fmt::format("failed to stop TUN: {}", e.detail);
    case TunError::Kind::BinaryNotFound:
      return fmt::format("hev-socks5-tunnel binary not found: {}", e.detail);
    case TunError::Kind::ConfigWriteFailed: return fmt::format("failed to write TUN config: {}", e.detail);
    case TunError::Kind::ElevationRequired:
      return fmt::format("TUN requires elevated privileges: {}", e.detail);
  }
  // Reached only for a kind outside the enumerators, such as one cast from an integer; the bare
  // detail is returned then.
  return e.detail;
}

}  // namespace korvanta
