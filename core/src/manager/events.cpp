/*
 * Each helper passes the event name and a text payload to AppHandle::emit and returns its result
 * unchanged: the status as its to_json dump, and a flag as the literal text true or false.
 */
#include "manager/events.h"

namespace korvanta {

Result<Unit, std::string> emit_connection_status(AppHandle& app, const ConnectionStatus& status) {
  return app.emit(event::kConnectionStatus, to_json(status).dump());
}

Result<Unit, std::string> emit_json_event(AppHandle& app, std::string_view name,
                                          const nlohmann::ordered_json& payload) {
  return app.emit(name, payload.dump());
}

Result<Unit, std::string> emit_bool_event(AppHandle& app, std::string_view name, bool value) {
  return app.emit(name, value ? "true" : "false");
}

}  // namespace korvanta
