/*
 * Defines the one error type of the TUN code: a kind, which selects the message prefix in
 * display_tun_error, and free-text detail, made through one factory per kind; equality compares
 * both.
 */
#pragma once

#include <string>

namespace korvanta {

struct TunError {
  enum class Kind { StartFailed, StopFailed, BinaryNotFound, ConfigWriteFailed, ElevationRequired };
  Kind kind;
  std::string detail;

  static TunError start_failed(std::string d) { return {Kind::StartFailed, std::move(d)}; }
  static TunError stop_failed(std::string d) { return {Kind::StopFailed, std::move(d)}; }
  static TunError binary_not_found(std::string d) { return {Kind::BinaryNotFound, std::move(d)}; }
  static TunError config_write_failed(std::string d) { return {Kind::ConfigWriteFailed, std::move(d)}; }
  // The only factory without an argument: its detail is fixed text.
  static TunError elevation_required() {
    return {Kind::ElevationRequired, "TUN mode requires root or CAP_NET_ADMIN on Linux"};
  }
  bool operator==(const TunError&) const = default;
};

std::string display_tun_error(const TunError& e);

}  // namespace korvanta
