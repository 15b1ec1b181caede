/*
 * Renders a TransportError as text, with fixed wording for each kind.
 */
#include "transport/transport.h"

#include <fmt/format.h>

namespace korvanta {

std::string TransportError::text() const {
  switch (kind) {
    case Kind::StartFailed: return fmt::format("failed to start transport: {}", detail);
    case Kind::ProcessExited: return "transport process exited unexpectedly";
    case Kind::HealthCheckFailed: return fmt::format("health check failed: {}", detail);
    case Kind::BinaryNotFound: return fmt::format("binary not found: {}", detail);
  }
  // Reached only for a kind value outside the enumeration.
  return detail;
}

}  // namespace korvanta
