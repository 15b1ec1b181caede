/*
 * Checks the panel's certificates. verify_server_certificate replaces OpenSSL's own verification.
 * It sets the expected IP address or host name on the store context and runs X509_verify_cert.
 * When the server name is the panel host, it also requires one certificate of the verified chain
 * to match a pin. For each certificate, matches finds the SubjectPublicKeyInfo with find_spki,
 * hashes it with SHA-256 and compares the digest with the pins. On a mismatch, the observed and
 * expected digests are logged in base64.
 */
#include "pinning/pinning_verifier.h"

#include "pinning/der_walk.h"
#include "platform/log.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace korvanta::pinning {
namespace {

bool is_ip_address(std::string_view name) {
  // inet_pton needs a NUL-terminated string, which a string_view does not guarantee.
  std::string s(name);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::vector<std::uint8_t> der_of(X509* cert) {
  // The first call only measures the encoding; the second call writes into a buffer of that size.
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// Every item in double quotes, comma-separated, in brackets.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  return out + "]";
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) {
  // Every 3 input bytes give 4 characters, rounded up. For example, 32 bytes give (32 + 2) / 3 =
  // 11 groups, which is 44 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

PinningVerifier::PinningVerifier(std::string panel_host, std::vector<Digest> pins)
    : panel_host_(std::move(panel_host)), pins_(std::move(pins)) {}

bool PinningVerifier::matches(std::span<const std::vector<std::uint8_t>> chain,
                              std::vector<std::string>& observed) const {
  for (const auto& cert : chain) {
    auto spki = find_spki(cert);
    // A certificate whose SubjectPublicKeyInfo cannot be located is skipped and adds nothing to
    // observed.
    if (!spki) continue;
    Digest d{};
    SHA256(spki->data(), spki->size(), d.data());
    if (std::find(pins_.begin(), pins_.end(), d) != pins_.end()) return true;
    observed.push_back(base64(d));
  }
  return false;
}

http::CertificateVerifier::Verdict PinningVerifier::verify_server_certificate(X509_STORE_CTX* store,
                                                                              std::string_view server_name) const {
  // The inner web-PKI check: chain to the root set, validity, and the server name.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
  std::string name(server_name);
  bool ip = is_ip_address(name);
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    // Wildcards are still accepted, but only as a whole label, such as "*.example" and not
    // "w*.example".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  }
  // A failed chain, date or name check ends here, before any pin is looked at.
  if (X509_verify_cert(store) != 1) return {Outcome::ChainRefused, {}};
  // An IP address is never compared with the panel host. Any other host name needs only the
  // web-PKI check.
  if (ip || server_name != panel_host_) return {Outcome::Accepted, {}};

  // Only the chain OpenSSL built and verified, leaf to root, counts: a certificate the server
  // sent beside it (the genuine panel's, which is public) proves nothing about this connection.
  std::vector<std::vector<std::uint8_t>> chain;
  if (STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(store))
    for (int i = 0; i < sk_X509_num(verified); ++i) chain.push_back(der_of(sk_X509_value(verified, i)));
  std::vector<std::string> observed;
  if (matches(chain, observed)) return {Outcome::Accepted, {}};
  std::vector<std::string> expected;
  for (const auto& p : pins_) expected.push_back(base64(p));
  log::error(log::target::kPinning, "certificate pin mismatch for {}: observed={}, expected={}", panel_host_,
             quoted_list(observed), quoted_list(expected));
  // The reason is kept by the caller and reported as the cause of a rejected certificate.
  return {Outcome::Rejected, std::string(kPinRejection)};
}

std::string PinningVerifier::debug() const {
  std::vector<std::string> pins;
  for (const auto& p : pins_) pins.push_back(base64(p));
  return fmt::format("PinningVerifier {{ pins: {} }}", quoted_list(pins));
}

}  // namespace korvanta::pinning
