// The desktop's HTTP and HTTPS proxy (GNOME's keys through `gsettings`), the settings found
// before the first change of this process, and the marker `.proxy-active` that lets the next
// start undo a change after a crash. Every call blocks until its `gsettings` runs have ended.
#pragma once

#include "platform/result.h"
#include "platform/system_tools.h"
#include "proxy/proxy_error.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

struct ProxySnapshot {
  std::string mode;
  std::string host;       // the HTTP host
  std::uint16_t port = 0;  // the HTTP port; 0 is unknown
  bool operator==(const ProxySnapshot&) const = default;
};

// The proxy settings of one desktop session, with the snapshot cell that is filled at most
// once, by the first `set`, and never cleared.
class SystemProxy {
 public:
  explicit SystemProxy(SystemTools tools);
  SystemProxy(const SystemProxy&) = delete;
  SystemProxy& operator=(const SystemProxy&) = delete;

  // Points both schemas at 127.0.0.1:port, then writes the marker. A marker that cannot be written
  // fails the call after the snapshot's values are written back to all five keys.
  Result<Unit, ProxyError> set(std::uint16_t port);
  Result<Unit, ProxyError> restore();
  bool is_own_active() const;
  ProxySnapshot read_snapshot() const;
  void snapshot_once();
  std::optional<ProxySnapshot> saved() const;
  std::filesystem::path marker_path() const;
  const SystemTools& tools() const { return tools_; }

 private:
  // Mode, then host and port of both schemas (the HTTPS pair takes the HTTP values), stopping at
  // the first failure.
  Result<Unit, ProxyError> write_settings(std::string_view mode, std::string_view host, std::uint16_t port) const;
  Result<Unit, ProxyError> write_marker(std::uint16_t port) const;

  SystemTools tools_;
  mutable std::mutex cell_m_;
  std::optional<ProxySnapshot> saved_;
};

// The warning for a desktop other than GNOME or Unity, given XDG_CURRENT_DESKTOP as read
// (nullptr when unset); nullopt when there is nothing to warn about.
std::optional<std::string> desktop_warning(const char* current_desktop);

}  // namespace korvanta
