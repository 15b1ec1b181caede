/*
 * Decodes minisign public-key and signature files and checks data against them with libsodium's
 * Ed25519. Each decode base64-decodes the whole text and splits it into its expected lines. It
 * then base64-decodes the key or signature line and cuts it into the algorithm tag, the key id and
 * the key or signature bytes. verify_bytes and Verifier::finish both match key ids first, then
 * check the signature over the bytes or their BLAKE2b-512 digest, then the global signature. A
 * Verifier must receive every piece through update before finish is called.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace korvanta::updater::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool base64_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// Strict standard base64: padding as it must be, and no white space or line breaks.
std::optional<std::string> base64(std::string_view text) {
  // libsodium reads a byte above 0x7F as "/", so two texts would give the same key or signature.
  if (!std::all_of(text.begin(), text.end(), base64_byte)) return std::nullopt;
  // The buffer holds three bytes per full group of four characters, plus three for a trailing
  // partial group; for example, 56 characters give 45 bytes. `len` then gives the real decoded
  // length.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // With no characters to ignore, libsodium stops at the first character it cannot use. Unless
  // `end` reaches the end of the text, the text was only partly decoded, for example when a stray
  // character follows the padding, and it is refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a minisign file: each ends with a line feed (the last may lack it), a carriage
// return before it is dropped, and nothing may follow the expected lines but empty ones.
std::optional<std::vector<std::string_view>> lines(std::string_view text, std::size_t expected) {
  std::vector<std::string_view> out;
  // For example, "a\r\nb\n\n" gives "a", "b" and "". A last line without a line feed ends the loop
  // through the npos branch.
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  while (out.size() > expected && out.back().empty()) out.pop_back();
  if (out.size() != expected) return std::nullopt;
  return out;
}

template <std::size_t N>
void copy(std::array<std::uint8_t, N>& to, std::string_view from) {
  // `from` must hold at least N bytes. Every caller has checked the decoded length first (42, 74
  // or 64).
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

Result<PublicKey, std::string> PublicKey::decode(std::string_view text) {
  auto file = base64(text);
  if (!file) return err(std::string(kInvalidEncoding));
  auto l = lines(*file, 2);
  // The untrusted comment line only has to carry its prefix; the rest of it is never used.
  if (!l || !(*l)[0].starts_with(kUntrusted)) return err(std::string(kInvalidEncoding));
  auto raw = base64((*l)[1]);
  // 42 bytes = 2 algorithm bytes + 8 key id bytes + 32 key bytes.
  if (!raw || raw->size() != 42) return err(std::string(kInvalidEncoding));
  if (raw->compare(0, 2, "Ed") != 0) return err(std::string("Unsupported public key algorithm"));
  PublicKey key;
  copy(key.key_id, std::string_view(*raw).substr(2, 8));
  copy(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

Result<Signature, std::string> Signature::decode(std::string_view text) {
  auto file = base64(text);
  if (!file) return err(std::string(kInvalidEncoding));
  auto l = lines(*file, 4);
  if (!l || !(*l)[0].starts_with(kUntrusted) || !(*l)[2].starts_with(kTrusted))
    return err(std::string(kInvalidEncoding));
  auto raw = base64((*l)[1]);
  auto global = base64((*l)[3]);
  // 74 bytes = 2 algorithm bytes + 8 key id bytes + 64 signature bytes; the global signature is 64
  // bytes on its own.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return err(std::string(kInvalidEncoding));
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return err(std::string("Unsupported signature algorithm"));
  }
  copy(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy(sig.signature, std::string_view(*raw).substr(10, 64));
  // The comment is kept without its prefix, exactly as written, because check_global signs those
  // same bytes.
  sig.trusted_comment = std::string((*l)[2].substr(kTrusted.size()));
  copy(sig.global_signature, *global);
  return sig;
}

namespace {

bool ed25519(const PublicKey& key, const std::array<std::uint8_t, 64>& sig, const unsigned char* data,
             std::size_t len) {
  return crypto_sign_verify_detached(sig.data(), data, len, key.key.data()) == 0;
}

Result<Unit, std::string> check_global(const PublicKey& key, const Signature& sig) {
  // The global signature covers the 64 raw signature bytes followed by the trusted comment text.
  std::string signed_text(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_text += sig.trusted_comment;
  if (!ed25519(key, sig.global_signature, reinterpret_cast<const unsigned char*>(signed_text.data()),
               signed_text.size()))
    return err(std::string(kVerificationFailed));
  return Unit{};
}

Result<Unit, std::string> check_key(const PublicKey& key, const Signature& sig) {
  // Key ids are compared before any signature check, so a file made with another key reports
  // kOtherKey rather than a failed verification.
  if (sodium_init() < 0) return err(std::string("libsodium could not be initialised"));
  if (key.key_id != sig.key_id) return err(std::string(kOtherKey));
  return Unit{};
}

// The signature over `message` (the bytes, or the prehashed form's digest of them), then the
// global signature.
Result<Unit, std::string> verdict(const PublicKey& key, const Signature& sig, const unsigned char* message,
                                  std::size_t len) {
  // The global signature is checked only after the main signature passes.
  if (!ed25519(key, sig.signature, message, len)) return err(std::string(kVerificationFailed));
  return check_global(key, sig);
}

}  // namespace

Result<Unit, std::string> verify_bytes(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (auto k = check_key(key, sig); !k) return k;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return verdict(key, sig, bytes, data.size());
  // The prehashed form signs an unkeyed 64-byte BLAKE2b digest of the data rather than the data
  // itself.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
  return verdict(key, sig, digest, sizeof digest);
}

// Only one of the two members is used: the hash state for "ED", the byte buffer for "Ed".
Verifier::Verifier(Signature sig, std::size_t size_hint) : sig_(std::move(sig)) {
  if (sig_.prehashed)
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
  else
    bytes_.reserve(size_hint);
}

void Verifier::update(std::string_view piece) {
  if (sig_.prehashed)
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
  else
    bytes_.append(piece);
}

Result<Unit, std::string> Verifier::finish(const PublicKey& key) {
  if (auto k = check_key(key, sig_); !k) return k;
  if (!sig_.prehashed) {
    // Moving the bytes into a local empties the buffer, which leaves the verifier spent.
    const std::string bytes = std::move(bytes_);
    return verdict(key, sig_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state_, digest, sizeof digest);
  return verdict(key, sig_, digest, sizeof digest);
}

}  // namespace korvanta::updater::minisign
