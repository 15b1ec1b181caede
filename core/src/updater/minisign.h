// Minisign public keys and signatures, as carried base64-encoded in the configuration and the
// release manifest, and the check of a package against them on libsodium: the prehashed
// "ED" form over the BLAKE2b-512 digest, the legacy "Ed" form over the bytes themselves, and the
// global signature over the signature and its trusted comment.
#pragma once

#include "platform/result.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 32> key;

  // `text`: the standard base64 of the two-line public-key file.
  static Result<PublicKey, std::string> decode(std::string_view text);
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id;
  std::array<std::uint8_t, 64> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature;

  // `text`: the standard base64 of the four-line signature file.
  static Result<Signature, std::string> decode(std::string_view text);
};

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kOtherKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

Result<Unit, std::string> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view data);

// The same check over bytes that arrive in pieces, as one read of a file gives them: the prehashed
// form hashes them as they come; the legacy form signs the bytes themselves, so it keeps them.
class Verifier {
 public:
  // `size_hint`: how many bytes are coming, when known.
  explicit Verifier(Signature sig, std::size_t size_hint = 0);
  void update(std::string_view piece);
  // The verdict over everything given; the verifier is spent then.
  Result<Unit, std::string> finish(const PublicKey& key);

 private:
  Signature sig_;
  crypto_generichash_state state_;
  std::string bytes_;
};

}  // namespace korvanta::updater::minisign
