/*
 * Prefixes a ProxyError's detail according to its kind; any other kind value returns the bare
 * detail.
 */
#include "proxy/proxy_error.h"

#include <fmt/format.h>

namespace korvanta {

std::string display_proxy_error(const ProxyError& e) {
  switch (e.kind) {
    case ProxyError::Kind::SetFailed: return fmt::format("failed to set system proxy: {}", e.detail);
    case ProxyError::Kind::UnsetFailed: return fmt::format("failed to unset system proxy: {}", e.detail);
  }
  return e.detail;
}

}  // namespace korvanta
