/*
 * Controls the desktop proxy with gsettings while keeping crash recovery possible. set records the
 * user's settings once, writes the loopback proxy to five keys and then writes the marker. restore
 * writes the recorded settings back, or mode none, and deletes the marker only after every write
 * succeeded, so a failed restore leaves the marker for the next start's cleanup. cell_m_ guards
 * only saved_; the gsettings runs happen outside it.
 */
#include "proxy/system_proxy.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/make_folders.h"
#include "platform/text_file.h"
#include "platform/utf8_text.h"
#include "proxy/gsettings.h"
#include "transport/local_ports.h"

#include <cstdlib>
#include <string_view>

namespace korvanta {
namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// Relabels a failed write as UnsetFailed and keeps its detail, since restore reuses run_gsettings,
// which reports SetFailed.
Result<Unit, ProxyError> as_unset(Result<Unit, ProxyError> r) {
  if (r) return r;
  return err(ProxyError::unset_failed(std::move(r).error().detail));
}

}  // namespace

std::optional<std::string> desktop_warning(const char* current_desktop) {
  // Unset or non-UTF-8 values count as empty and show as <unset>. Example: ubuntu:GNOME contains
  // gnome after folding, so there is no warning.
  std::string value = current_desktop && is_valid_utf8(current_desktop) ? current_desktop : "";
  // Only ASCII letters can lower-case into "gnome" or "unity", so ASCII folding gives the same
  // answer as full Unicode lower-casing here.
  std::string lower = value;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.find("gnome") != std::string::npos || lower.find("unity") != std::string::npos)
    return std::nullopt;
  return fmt::format("System proxy only supported on GNOME. Current DE: {}",
                     value.empty() ? "<unset>" : value);
}

SystemProxy::SystemProxy(SystemTools tools) : tools_(std::move(tools)) {}

std::filesystem::path SystemProxy::marker_path() const { return tools_.data_folder() / ".proxy-active"; }

ProxySnapshot SystemProxy::read_snapshot() const {
  ProxySnapshot s;
  // A value that cannot be read falls back to mode none, an empty host or port 0, which restore
  // then treats as nothing to put back.
  s.mode = read_gsettings_text(tools_, kProxySchema, "mode").value_or("none");
  s.host = read_gsettings_text(tools_, kHttpProxySchema, "host").value_or("");
  s.port = read_gsettings_port(tools_, kHttpProxySchema, "port").value_or(0);
  return s;
}

void SystemProxy::snapshot_once() {
  std::lock_guard lk(cell_m_);
  // Only the first call reads, so a later set after restore still keeps the settings found before
  // this process first changed them.
  if (!saved_) saved_ = read_snapshot();
}

std::optional<ProxySnapshot> SystemProxy::saved() const {
  std::lock_guard lk(cell_m_);
  return saved_;
}

Result<Unit, ProxyError> SystemProxy::write_settings(std::string_view mode, std::string_view host,
                                                     std::uint16_t port) const {
  const std::string port_text = std::to_string(port);
  const std::string_view writes[][2] = {
      {kProxySchema, "mode"},      {kHttpProxySchema, "host"},  {kHttpProxySchema, "port"},
      {kHttpsProxySchema, "host"}, {kHttpsProxySchema, "port"}};
  const std::string_view values[] = {mode, host, port_text, host, port_text};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    auto r = run_gsettings(tools_, "set", writes[i][0], writes[i][1], values[i]);
    if (!r) return r;
  }
  return Unit{};
}

Result<Unit, ProxyError> SystemProxy::set(std::uint16_t port) {
  if (auto warning = desktop_warning(std::getenv("XDG_CURRENT_DESKTOP")))
    log::warn(log::target::kProxy, "{}", *warning);
  snapshot_once();

  if (auto r = write_settings("manual", kLoopback, port); !r) return r;

  if (auto marked = write_marker(port); !marked) {
    // Without its marker a crash would leave the proxy pointing at us with nothing to undo it, and
    // the caller reports a proxy that is not set: the user's own settings go back.
    const ProxySnapshot user = *saved();
    if (auto back = write_settings(user.mode, user.host, user.port); !back)
      log::warn(log::target::kProxy, "Failed to put the proxy settings back: {}", display_proxy_error(back.error()));
    return marked;
  }

  log::info(log::target::kProxy, "System HTTP proxy set: 127.0.0.1:{}", port);
  return Unit{};
}

// Written after the settings; its failure is logged and returned.
Result<Unit, ProxyError> SystemProxy::write_marker(std::uint16_t port) const {
  (void)make_folders(tools_.data_folder());  // a failure shows in the write's own error
  const auto marker = marker_path();
  // The content names the loopback address and port; the file mode 0666 is further reduced by the
  // process umask.
  auto written = write_file(marker, fmt::format("http=127.0.0.1:{}", port), WriteMode::Replace, 0666);
  if (written) return Unit{};
  const std::string why = fmt::format("could not write {}: {}", marker.string(), os_error_text(written.error()));
  log::error(log::target::kProxy, "Proxy marker not written: {}", why);
  return err(ProxyError::set_failed(why));
}

Result<Unit, ProxyError> SystemProxy::restore() {
  auto snapshot = saved();
  // No snapshot, or one whose mode was none, switches the proxy off without touching host or port.
  if (!snapshot || snapshot->mode == "none") {
    auto r = as_unset(run_gsettings(tools_, "set", kProxySchema, "mode", "none"));
    if (!r) return r;
    log::info(log::target::kProxy, "System proxy disabled");
  } else {
    auto r = as_unset(run_gsettings(tools_, "set", kProxySchema, "mode", snapshot->mode));
    if (!r) return r;
    // An empty host and port 0 mean unknown, so those keys keep whatever set wrote. Both schemas
    // get the HTTP values, as in set.
    if (!snapshot->host.empty()) {
      for (auto schema : {kHttpProxySchema, kHttpsProxySchema}) {
        r = as_unset(run_gsettings(tools_, "set", schema, "host", snapshot->host));
        if (!r) return r;
      }
    }
    if (snapshot->port != 0) {
      const std::string port_text = std::to_string(snapshot->port);
      for (auto schema : {kHttpProxySchema, kHttpsProxySchema}) {
        r = as_unset(run_gsettings(tools_, "set", schema, "port", port_text));
        if (!r) return r;
      }
    }
    log::info(log::target::kProxy, "System proxy restored to previous state (mode={})", snapshot->mode);
  }
  std::error_code ec;
  // Reached only after all writes succeeded; a removal error is ignored.
  std::filesystem::remove(marker_path(), ec);
  return Unit{};
}

bool SystemProxy::is_own_active() const {
  auto mode = read_gsettings_text(tools_, kProxySchema, "mode");
  if (!mode || *mode != "manual") return false;
  auto host = read_gsettings_text(tools_, kHttpProxySchema, "host");
  auto port = read_gsettings_port(tools_, kHttpProxySchema, "port");
  return host == kLoopback && port && *port >= kHttpPortFirst && *port <= kHttpPortLast;
}

}  // namespace korvanta
