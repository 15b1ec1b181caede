#include "manager/status.h"

namespace korvanta {
namespace {
// Absent values become JSON null instead of a missing key, so all six keys are always present.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json to_json(const ConnectionStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["connected"] = s.connected;
  j["protocol"] = opt(s.protocol);
  j["server"] = opt(s.server);
  j["uptime_secs"] = s.uptime_secs;
  j["error"] = opt(s.error);
  j["exit_ip"] = opt(s.exit_ip);
  return j;
}

std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point since,
                                  std::chrono::steady_clock::time_point now) {
  // A now at or before since gives 0 instead of a negative count; 2.9 s after since gives 2,
  // because the cast truncates.
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

ConnectionStatus build_status(const AppStateData& st, std::chrono::steady_clock::time_point now) {
  ConnectionStatus s;
  s.connected = std::holds_alternative<Connected>(st.status);
  // Protocol and server come from any stored active transport, whatever the status.
  if (st.active) {
    s.protocol = st.active->name;
    s.server = st.active->server;
  }
  // Uptime counts only while Connected and a connection time is recorded; otherwise it stays 0.
  if (s.connected && st.connected_at) s.uptime_secs = whole_seconds_since(*st.connected_at, now);
  // The error text is filled only when the status holds a ConnectionError.
  if (auto* e = std::get_if<ConnectionError>(&st.status)) s.error = e->text;
  s.exit_ip = st.exit_ip;
  return s;
}

}  // namespace korvanta
