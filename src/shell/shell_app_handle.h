// The application handle the engine talks to: events go to the page through the bridge on the
// main thread; the resource folder is the executable's folder.
#pragma once

#include "platform/app_handle.h"
#include "shell/bridge.h"

#include <memory>

namespace korvanta::shell {

class ShellAppHandle final : public AppHandle {
 public:
  ShellAppHandle(std::weak_ptr<Bridge> bridge, std::optional<std::filesystem::path> resource_dir)
      : bridge_(std::move(bridge)), resource_dir_(std::move(resource_dir)) {}

  // Any thread. Fails when the payload is not JSON or the shell is gone.
  Result<Unit, std::string> emit(std::string_view event, std::string payload_json) override;
  // The tray does not exist yet.
  void set_tray_label(std::string_view) override {}
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }

 private:
  std::weak_ptr<Bridge> bridge_;
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace korvanta::shell
