/*
 * Restores the settings when gsettings shows our loopback proxy. It then forces mode none only if
 * the marker survived, which happens when restore failed or no own proxy was seen.
 */
#include "proxy/stale_proxy.h"

#include "platform/log.h"
#include "proxy/gsettings.h"

namespace korvanta {

void cleanup_stale_proxy(SystemProxy& proxy) {
  if (proxy.is_own_active()) {
    log::info(log::target::kProxy, "Stale proxy detected via system check — cleaning up");
    if (auto r = proxy.restore(); !r)
      log::warn(log::target::kProxy, "Failed to clean stale proxy: {}", display_proxy_error(r.error()));
  }
  std::error_code ec;
  const auto marker = proxy.marker_path();
  // symlink_status also finds a dangling link; a failed check (ec set) leaves everything
  // untouched.
  if (std::filesystem::symlink_status(marker, ec).type() != std::filesystem::file_type::not_found &&
      !ec) {
    log::info(log::target::kProxy, "Proxy marker file found — verifying cleanup");
    (void)run_gsettings(proxy.tools(), "set", kProxySchema, "mode", "none");
    log::info(log::target::kProxy, "System proxy force-disabled (crash recovery)");
    std::filesystem::remove(marker, ec);
  }
}


}  // namespace korvanta
