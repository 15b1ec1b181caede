// The panel's certificate check: the ordinary web-PKI verification, then one certificate of the
// chain it verified (leaf to root) must carry a pinned SubjectPublicKeyInfo.
#pragma once

#include "platform/http.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvanta::pinning {

using Digest = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kPinRejection = "certificate pin validation failed";

std::string base64(std::span<const std::uint8_t> bytes);

class PinningVerifier final : public http::CertificateVerifier {
 public:
  PinningVerifier(std::string panel_host, std::vector<Digest> pins);

  Verdict verify_server_certificate(X509_STORE_CTX* store, std::string_view server_name) const override;

  // The pin check on a chain, end-entity first. Returns true on a match; otherwise
  // fills `observed` with the digests of the certificates it could read, in order.
  bool matches(std::span<const std::vector<std::uint8_t>> chain, std::vector<std::string>& observed) const;

  // "PinningVerifier { pins: [...] }"
  std::string debug() const;

 private:
  std::string panel_host_;
  std::vector<Digest> pins_;
};

}  // namespace korvanta::pinning
