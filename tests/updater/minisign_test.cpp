// The signature check against files signed by the real minisign tool.
#include "update_rig.h"
#include "updater/minisign.h"

#include <gtest/gtest.h>

namespace korvanta::updater::minisign {
namespace {

using testing::base64;
using testing::unbase64;

// Each test gets two unrelated key pairs made by the minisign tool in one temporary folder, and a
// package file of 300,011 bytes (300,000 'k' followed by 11 more) for the tests to sign.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp also skips the test body, which needs keys that only the real tool can
    // make.
    if (!testing::have_program("minisign")) GTEST_SKIP() << "minisign is not installed";
    key = testing::SigningKey::make(tmp.path(), "release");
    other = testing::SigningKey::make(tmp.path(), "other");
    testing::write_text(file, std::string(300'000, 'k') + "the package");
  }

  testing::TempDir tmp;
  testing::SigningKey key, other;
  // Members are built in declaration order, so tmp already exists when this initializer joins a
  // name onto it.
  std::filesystem::path file = tmp / "package.deb";
};

// The signature file's lines, to tamper with one.
std::vector<std::string> sig_lines(const std::string& b64) {
  // Splits the decoded signature file at each line feed. A trailing line feed gives no empty last
  // entry, and a last line without one runs to the end because substr clamps the length; "a\nb\n"
  // yields {"a", "b"}.
  std::vector<std::string> out;
  std::string text = unbase64(b64);
  for (std::size_t at = 0; at < text.size();) {
    auto lf = text.find('\n', at);
    out.push_back(text.substr(at, lf - at));
    at = lf == std::string::npos ? text.size() : lf + 1;
  }
  return out;
}
// Ends every line with a line feed before encoding, the last one too, so joining split lines
// rebuilds a file that ends in a line feed; an empty last entry adds a second one.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}
// Flips one bit of the base64 line's decoded bytes at `index`.
std::string flip(const std::string& line, std::size_t index) {
  // The index counts decoded bytes, not base64 characters, and must fall inside them; only the
  // lowest bit of that byte changes.
  std::string raw = unbase64(line);
  raw[index] = static_cast<char>(raw[index] ^ 1);
  return base64(raw);
}

// Decode errors are passed back unchanged so tests can compare them. A key mismatch therefore
// comes out of finish(), since both decodes succeed in that case.
Result<Unit, std::string> check(const std::string& pubkey, const std::string& sig, const std::filesystem::path& f) {
  auto k = PublicKey::decode(pubkey);
  if (!k) return err(k.error());
  auto s = Signature::decode(sig);
  if (!s) return err(s.error());
  // In pieces, as the package is read.
  const std::string bytes = testing::read_text(f);
  Verifier v(*s, bytes.size());
  // The 300,011-byte package goes in as 73 pieces of 4096 bytes and a last piece of 1,003 bytes;
  // substr clamps that last piece.
  for (std::size_t at = 0; at < bytes.size(); at += 4096) v.update(std::string_view(bytes).substr(at, 4096));
  return v.finish(*k);
}

TEST_F(MinisignTest, PrehashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    auto sig = key.sign(file, legacy, "timestamp:1700000000\tfile:package.deb");
    auto decoded = Signature::decode(sig);
    ASSERT_TRUE(decoded) << decoded.error();
    // The prehashed flag follows the signing mode, and the trusted comment comes back without its
    // line prefix, with the tab kept.
    EXPECT_EQ(decoded->prehashed, !legacy);
    EXPECT_EQ(decoded->trusted_comment, "timestamp:1700000000\tfile:package.deb");
    auto r = check(key.pubkey, sig, file);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    auto pk = PublicKey::decode(key.pubkey);
    // The one-shot path must accept the same key and signature that the streaming check accepted.
    EXPECT_TRUE(verify_bytes(*pk, *decoded, testing::read_text(file)));
  }
}

TEST_F(MinisignTest, TamperingIsFound) {
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(file, legacy);
    auto lines = sig_lines(sig);
    ASSERT_EQ(lines.size(), 4u);
    auto with = [&](std::size_t i, std::string line) {
      auto l = lines;
      l[i] = std::move(line);
      return join(l);
    };
    const auto tampered_file = tmp / "tampered.deb";
    std::string bytes = testing::read_text(file);
    // Byte 1000 lies in the run of 'k' (0x6B); flipping bit 0x20 turns it into 'K', keeping the
    // length but changing the bytes.
    bytes[1000] ^= 0x20;
    testing::write_text(tampered_file, bytes);

    struct Case {
      const char* why;
      std::string pubkey, sig;
      std::filesystem::path file;
      std::string_view error;
    };
    // The decoded signature line holds two algorithm bytes, an eight-byte key id and a 64-byte
    // signature, so index 3 hits the key id (reported as another key) and index 40 hits the
    // signature. The global signature covers the signature and the trusted comment, so changing
    // either of them fails verification.
    const std::vector<Case> cases = {
        {"another key", other.pubkey, sig, file, kOtherKey},
        {"a tampered package", key.pubkey, sig, tampered_file, kVerificationFailed},
        {"a tampered trusted comment", key.pubkey, with(2, "trusted comment: timestamp:2"), file, kVerificationFailed},
        {"a tampered global signature", key.pubkey, with(3, flip(lines[3], 5)), file, kVerificationFailed},
        {"a tampered signature", key.pubkey, with(1, flip(lines[1], 40)), file, kVerificationFailed},
        {"a tampered key id", key.pubkey, with(1, flip(lines[1], 3)), file, kOtherKey},
    };
    for (const auto& c : cases) {
      auto r = check(c.pubkey, c.sig, c.file);
      // ASSERT stops at the first tampering that is accepted, naming the case and the signing
      // mode.
      ASSERT_FALSE(r) << c.why << (legacy ? " (legacy)" : "");
      EXPECT_EQ(r.error(), c.error) << c.why;
    }
  }
}

TEST_F(MinisignTest, MalformedTextIsRefusedByTheDecoder) {
  const std::string sig = key.sign(file);
  auto lines = sig_lines(sig);
  std::string wrapped = sig;
  // Puts a line break after 76 characters, as wrapped base64 would have.
  wrapped.insert(76, "\n");
  // The plain .minisig file that the sign call above wrote next to the package, unencoded.
  const std::string raw_sig = testing::read_text(file.string() + ".minisig");
  struct Case {
    const char* why;
    std::string text;
  };
  // Each case breaks one rule: one character short leaves a length that is not a multiple of four,
  // a file needs exactly four lines with both comment prefixes, and 40 base64 characters of the
  // signature line decode to only 30 of its 74 bytes.
  const std::vector<Case> sigs = {
      {"line breaks in the base64", wrapped},
      {"a character short", sig.substr(0, sig.size() - 1)},
      {"padding inside", sig.substr(0, 8) + "==" + sig.substr(10)},
      {"padding added", sig + "=="},
      {"not base64", "@@@@"},
      {"empty", ""},
      {"the file itself, not its base64", raw_sig},
      {"an extra line", join({lines[0], lines[1], lines[2], lines[3], "one more"})},
      {"a missing line", join({lines[0], lines[1], lines[2]})},
      {"no untrusted comment", join({"comment: x", lines[1], lines[2], lines[3]})},
      {"no trusted comment", join({lines[0], lines[1], "comment: x", lines[3]})},
      {"a short signature", join({lines[0], lines[1].substr(0, 40), lines[2], lines[3]})},
  };
  for (const auto& c : sigs) {
    auto r = Signature::decode(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), kInvalidEncoding) << c.why;
  }
  // Every byte outside the alphabet is refused, also one libsodium would read as "/". The
  // comment puts a "/" in the text: "???" is "Pz8/".
  const std::string slashed = join({"untrusted comment: xx???", lines[1], lines[2], lines[3]});
  ASSERT_EQ(slashed[31], '/');
  // The untouched text decodes, so each refusal below comes from the one replaced byte.
  ASSERT_TRUE(Signature::decode(slashed));
  auto with_byte = [](std::string text, std::size_t at, char byte) {
    text[at] = byte;
    return text;
  };
  const Case outside[] = {
      {"0x80 for the slash", with_byte(slashed, 31, '\x80')},
      {"0xFF for the slash", with_byte(slashed, 31, '\xff')},
      {"0xAA in the signature line", join({lines[0], with_byte(lines[1], 5, '\xaa'), lines[2], lines[3]})},
      {"0x80 in the global signature", join({lines[0], lines[1], lines[2], with_byte(lines[3], 0, '\x80')})},
  };
  for (const auto& c : outside) {
    auto r = Signature::decode(c.text);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error(), kInvalidEncoding) << c.why;
  }

  // A final line feed and carriage returns are fine.
  EXPECT_TRUE(Signature::decode(join({lines[0] + "\r", lines[1] + "\r", lines[2], lines[3], ""})));

  // Refused keys: one character dropped, a trailing line feed on the outer text, a comment with no
  // key line, a byte outside the alphabet two characters from the end, and an extra line after the
  // key.
  for (const std::string& pub : {key.pubkey.substr(1), key.pubkey + "\n", base64("untrusted comment: x\n"),
                                 with_byte(key.pubkey, key.pubkey.size() - 2, '\xfe'),
                                 base64(testing::read_text(key.pub) + "extra line\n")}) {
    auto r = PublicKey::decode(pub);
    ASSERT_FALSE(r) << pub;
    EXPECT_EQ(r.error(), kInvalidEncoding);
  }
}

}  // namespace
}  // namespace korvanta::updater::minisign
