#pragma once

#include <string>

namespace korvanta {

struct ProxyError {
  enum class Kind { SetFailed, UnsetFailed };
  Kind kind;
  std::string detail;

  static ProxyError set_failed(std::string d) { return {Kind::SetFailed, std::move(d)}; }
  static ProxyError unset_failed(std::string d) { return {Kind::UnsetFailed, std::move(d)}; }
  bool operator==(const ProxyError&) const = default;
};

// "failed to set system proxy: {}" or "failed to unset system proxy: {}".
std::string display_proxy_error(const ProxyError& e);

}  // namespace korvanta
