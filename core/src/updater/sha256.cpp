/*
 * Streams bytes into an OpenSSL digest context, held by a unique_ptr whose deleter frees it, and
 * turns the final digest into lowercase hex; a separate check accepts only text of that exact
 * shape.
 */
#include "updater/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace korvanta::updater {

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// OpenSSL's SHA-256 uses the processor's SHA instructions where there are some.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 is not available");
}

void Sha256::update(std::string_view piece) { EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    // High nibble first, so byte 0xa7 gives "a7".
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0xf];
  }
  return out;
}

bool is_sha256_hex(std::string_view text) {
  // Uppercase digits fail, matching what hex() produces.
  if (text.size() != kSha256HexSize) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace korvanta::updater
