#include "pinning/der_walk.h"

namespace korvanta::pinning {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kExplicitVersion = 0xA0;

// Reads a definite length of at most four octets; false for the indefinite form or longer ones.
bool read_length(std::span<const std::uint8_t> der, std::size_t& pos, std::uint64_t& length) {
  if (pos >= der.size()) return false;
  std::uint8_t first = der[pos++];
  if (first < 0x80) {
    length = first;
    return true;
  }
  std::size_t n = first & 0x7F;
  if (n == 0 || n > 4) return false;
  if (der.size() - pos < n) return false;
  length = 0;
  for (std::size_t i = 0; i < n; ++i) length = (length << 8) | der[pos++];
  return true;
}

// Steps into a SEQUENCE header: its tag and length octets, not its contents.
bool enter_sequence(std::span<const std::uint8_t> der, std::size_t& pos) {
  if (pos >= der.size() || der[pos] != kSequence) return false;
  ++pos;
  std::uint64_t ignored = 0;
  return read_length(der, pos, ignored);
}

}  // namespace

bool skip_der_element(std::span<const std::uint8_t> der, std::size_t& pos) {
  std::size_t p = pos;
  if (p >= der.size()) return false;
  std::uint8_t tag = der[p++];
  if ((tag & 0x1F) == 0x1F) {
    // High tag number: continuation octets up to the first with its high bit clear.
    while (true) {
      if (p >= der.size()) return false;
      if ((der[p++] & 0x80) == 0) break;
    }
  }
  std::uint64_t length = 0;
  if (!read_length(der, p, length)) return false;
  if (length > der.size() - p) return false;
  pos = p + static_cast<std::size_t>(length);
  return true;
}

std::optional<std::span<const std::uint8_t>> find_spki(std::span<const std::uint8_t> cert) {
  if (cert.size() < 2) return std::nullopt;
  std::size_t pos = 0;
  if (!enter_sequence(cert, pos)) return std::nullopt;  // Certificate
  if (!enter_sequence(cert, pos)) return std::nullopt;  // TBSCertificate
  if (pos < cert.size() && cert[pos] == kExplicitVersion && !skip_der_element(cert, pos)) return std::nullopt;
  // serialNumber, signature, issuer, validity, subject
  for (int i = 0; i < 5; ++i)
    if (!skip_der_element(cert, pos)) return std::nullopt;
  std::size_t start = pos;
  if (!skip_der_element(cert, pos)) return std::nullopt;
  return cert.subspan(start, pos - start);
}

}  // namespace korvanta::pinning
