// The application handle the engine talks to: events go to the page through the bridge on the
// main thread, the tray's label is set there too; the resource folder is the executable's folder.
#pragma once

#include "platform/app_handle.h"
#include "shell/bridge.h"
#include "shell/main_thread.h"

#include <functional>
#include <memory>

namespace korvanta::shell {

class ShellAppHandle final : public AppHandle {
 public:
  // `set_label` sets the tray's label on the main thread; it is only called through `main`,
  // which its owner closes before it goes away.
  using TrayLabelSetter = std::function<void(std::string_view)>;
  ShellAppHandle(std::weak_ptr<Bridge> bridge, std::optional<std::filesystem::path> resource_dir,
                 std::weak_ptr<MainThreadGate> main = {}, TrayLabelSetter set_label = {})
      : bridge_(std::move(bridge)),
        resource_dir_(std::move(resource_dir)),
        main_(std::move(main)),
        set_label_(std::move(set_label)) {}

  // Any thread. Fails when the payload is not JSON or the shell is gone.
  Result<Unit, std::string> emit(std::string_view event, std::string payload_json) override;
  // Any thread; returns once the main thread has applied it. No effect without a tray or a shell.
  void set_tray_label(std::string_view label) override;
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }

 private:
  std::weak_ptr<Bridge> bridge_;
  std::optional<std::filesystem::path> resource_dir_;
  std::weak_ptr<MainThreadGate> main_;
  TrayLabelSetter set_label_;
};

}  // namespace korvanta::shell
