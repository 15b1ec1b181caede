// SHA-256 over bytes that arrive in pieces, as lowercase hex: the digest the install step of an
// update checks its copy of the package against.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

namespace korvanta::updater {

inline constexpr std::size_t kSha256HexSize = 2 * crypto_hash_sha256_BYTES;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view piece);
  // Ends the digest; the object is spent then.
  std::string hex();

 private:
  crypto_hash_sha256_state state_;
};

// Exactly kSha256HexSize lowercase hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace korvanta::updater
