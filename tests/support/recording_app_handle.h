// An application handle that records what the engine sends to the desktop.
#pragma once

#include "platform/app_handle.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::testing {

class RecordingAppHandle : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;

    // The connectivity check that follows a connect reports on its own time, before or after
    // the connect's answer; tests of what connect and disconnect send leave its events out.
    bool from_connectivity_check() const {
      return name == "connectivity-verified" ||
             (name == "connectivity-warning" && payload.find("VPN-туннель") != std::string::npos);
    }
  };

  Result<Unit, std::string> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lk(m_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return Unit{};
  }
  void set_tray_label(std::string_view label) override {
    std::lock_guard lk(m_);
    tray_labels_.emplace_back(label);
  }
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }

  void set_resource_dir(std::optional<std::filesystem::path> dir) { resource_dir_ = std::move(dir); }
  std::vector<Event> events() const {
    std::lock_guard lk(m_);
    return events_;
  }
  std::vector<std::string> tray_labels() const {
    std::lock_guard lk(m_);
    return tray_labels_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
  std::vector<std::string> tray_labels_;
  std::optional<std::filesystem::path> resource_dir_;
};

}  // namespace korvanta::testing
