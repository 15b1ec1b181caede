// SHA-256 over bytes that arrive in pieces, as lowercase hex: the digest the install step of an
// update checks its copy of the package against.
#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace korvanta::updater {

inline constexpr std::size_t kSha256HexSize = 64;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view piece);
  // Ends the digest; the object is spent then.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// Exactly kSha256HexSize lowercase hex digits.
bool is_sha256_hex(std::string_view text);

}  // namespace korvanta::updater
