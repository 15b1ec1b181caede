// What the engine may ask of the desktop: send an event to the page, set the tray's connect
// label, and name the resource folder. The shell implements it; tests use a recording double.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvanta {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends `event` with its compact JSON payload to every web view. Fails only when the shell
  // cannot deliver; callers ignore the failure.
  virtual Result<Unit, std::string> emit(std::string_view event, std::string payload_json) = 0;
  // The tray's connect entry; does nothing while the tray is absent.
  virtual void set_tray_label(std::string_view label) = 0;
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;
};

}  // namespace korvanta
