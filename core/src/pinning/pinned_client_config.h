// The TLS configuration for fetches from the panel host: the pin verifier over the root set.
#pragma once

#include "platform/http.h"

#include <array>
#include <optional>
#include <string>

namespace korvanta::pinning {

struct PinSettings {
  std::string panel_host;
  std::array<std::string, 3> pins;  // standard base64 of SHA-256 digests of SubjectPublicKeyInfos
  // PEM trust anchors in place of the system's root set; the product never sets it.
  std::optional<std::string> root_pem;

  // The values the build was configured with.
  static PinSettings built_in();
};

// Stops the program when a pin is no base64 of 32 bytes: only a faulty build can get there.
http::TlsConfig build_pinned_client_config(const PinSettings& settings = PinSettings::built_in());

}  // namespace korvanta::pinning
