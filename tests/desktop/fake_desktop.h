// The shell as the setup hook and the tray see it, recording what they ask of it.
#pragma once

#include "shell/app_hooks.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::testing {

// A window that records each show, hide and focus call in order and keeps its visibility flag in
// step, so tests can compare the calls made with the calls expected.
class FakeWindow final : public shell::Window {
 public:
  bool visible() override { return is_visible; }
  bool show() override {
    calls.push_back("show");
    is_visible = true;
    return true;
  }
  bool hide() override {
    calls.push_back("hide");
    is_visible = false;
    return true;
  }
  bool focus() override {
    calls.push_back("focus");
    return true;
  }
  bool minimized() override { return is_minimized; }

  bool is_visible = true;
  bool is_minimized = false;
  std::vector<std::string> calls;
};

// A shell whose tray can be made to fail through tray_error; otherwise build_tray keeps the layout
// for inspection, and exit records the code.
class FakeDesktop final : public shell::Desktop {
 public:
  explicit FakeDesktop(std::shared_ptr<AppHandle> app) : app_(std::move(app)) {}

  std::shared_ptr<AppHandle> handle() const override { return app_; }
  Result<Unit, std::string> build_tray(shell::TrayLayout layout) override {
    if (tray_error) return err(*tray_error);
    tray = std::move(layout);
    return Unit{};
  }
  // Only the label "main" finds a window, and only while has_window is set; any other label gives
  // null.
  shell::Window* window(std::string_view label) override {
    return has_window && label == "main" ? &main_window : nullptr;
  }
  void exit(int code) override { exit_codes.push_back(code); }

  std::optional<std::string> tray_error;
  std::optional<shell::TrayLayout> tray;
  bool has_window = true;
  FakeWindow main_window;
  std::vector<int> exit_codes;

 private:
  std::shared_ptr<AppHandle> app_;
};

}  // namespace korvanta::testing
