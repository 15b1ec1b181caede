/*
 * Tests that find_spki walks a certificate's DER down to its SubjectPublicKeyInfo and that
 * skip_der_element steps over one element. They also test that PinningVerifier compares SHA-256
 * digests of those bytes against its pins, and that build_pinned_client_config turns base64 pins
 * into a verifier or stops the program. The synthetic certificates are built from small byte
 * constants with seq and cat. Real chains from the test PKI check that the digest matches the pin
 * the PKI itself reports.
 */
#include "pinning/der_walk.h"
#include "pinning/pinned_client_config.h"
#include "pinning/pinning_verifier.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <vector>

namespace korvanta::pinning {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A SEQUENCE around `body`, with a short or a two-octet long length.
Bytes seq(const Bytes& body, bool long_form = false) {
  Bytes out{0x30};
  if (long_form) {
    // 0x82 says two length octets follow, high byte first: a 300-byte body gives 0x82 0x01 0x2C.
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())});
  } else {
    // The short form holds lengths up to 127; the cast keeps only the low byte of anything longer.
    out.push_back(static_cast<std::uint8_t>(body.size()));
  }
  return cat({out, body});
}

// kVersion is the explicit [0] tag around INTEGER 2 (version 3), kSerial is INTEGER 7, and kEmpty
// fills each TBS field the walk only skips. kSpki is a SEQUENCE holding a one-byte BIT STRING;
// find_spki must return exactly these five bytes.
const Bytes kVersion{0xA0, 0x03, 0x02, 0x01, 0x02};
const Bytes kSerial{0x02, 0x01, 0x07};
const Bytes kEmpty{0x30, 0x00};
const Bytes kSpki{0x30, 0x03, 0x03, 0x01, 0xFF};

// The outer SEQUENCE uses the long form and holds the TBSCertificate, an empty algorithm and a
// one-byte BIT STRING signature.
Bytes cert_with(const Bytes& tbs_body) { return seq(cat({seq(tbs_body), kEmpty, Bytes{0x03, 0x01, 0x00}}), true); }

TEST(DerWalk, FindsTheSubjectPublicKeyInfo) {
  struct Case {
    const char* why;
    Bytes cert;
    bool found;
  };
  // In the failing cases, 0x80 marks an indefinite length and 0x85 announces five length octets.
  // 0x7F announces 127 bytes where only one follows.
  const Case cases[] = {
      {"version 3", cert_with(cat({kVersion, kSerial, kEmpty, kEmpty, kEmpty, kEmpty, kSpki})), true},
      {"version 1 without the explicit version", cert_with(cat({kSerial, kEmpty, kEmpty, kEmpty, kEmpty, kSpki})), true},
      {"high tag number in the TBSCertificate",
       cert_with(cat({kVersion, Bytes{0x9F, 0x81, 0x01, 0x01, 0x00}, kEmpty, kEmpty, kEmpty, kEmpty, kSpki})), true},
      {"long-form issuer", cert_with(cat({kSerial, kEmpty, Bytes{0x30, 0x81, 0x02, 0x05, 0x00}, kEmpty, kEmpty, kSpki})),
       true},
      {"indefinite length", cert_with(cat({kSerial, kEmpty, Bytes{0x30, 0x80, 0x00, 0x00}, kEmpty, kEmpty, kSpki})),
       false},
      {"five length octets",
       cert_with(cat({kSerial, kEmpty, Bytes{0x30, 0x85, 0, 0, 0, 0, 0}, kEmpty, kEmpty, kSpki})), false},
      {"length beyond the data", cert_with(cat({kSerial, kEmpty, kEmpty, kEmpty, kEmpty, Bytes{0x30, 0x7F, 0x00}})),
       false},
      {"nothing after the subject", seq(seq(cat({kSerial, kEmpty, kEmpty, kEmpty, kEmpty}))), false},
      {"one byte", Bytes{0x30}, false},
      {"no SEQUENCE", Bytes{0x31, 0x00}, false},
      {"empty", Bytes{}, false},
  };
  for (const auto& c : cases) {
    auto spki = find_spki(c.cert);
    ASSERT_EQ(spki.has_value(), c.found) << c.why;
    if (c.found) {
      EXPECT_EQ(Bytes(spki->begin(), spki->end()), kSpki) << c.why;
    }
  }
}

TEST(DerWalk, SkipElementKeepsPositionOnFailure) {
  struct Case {
    Bytes der;
    bool ok;
    std::size_t end;
  };
  // Each case gives the index just past the element, so 0x04 0x02 AA BB ends at 4 and the trailing
  // 0x05 is untouched. A length of 0xFFFFFFFF overruns the data, so pos must stay 0.
  const Case cases[] = {
      {{0x04, 0x02, 0xAA, 0xBB, 0x05}, true, 4},
      {{0x04, 0x81, 0x01, 0xAA}, true, 4},
      {{0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, true, 7},
      {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false, 0},
      {{0x1F, 0x81}, false, 0},
      {{0x04}, false, 0},
      {{0x04, 0x81}, false, 0},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(skip_der_element(c.der, pos), c.ok);
    EXPECT_EQ(pos, c.end);
  }
}

TEST(DerWalk, RealCertificateGivesTheKeyDigest) {
  auto root = testing::make_root("Walk Root");
  auto leaf = testing::make_leaf(root, {{"walk.test"}, {}, false});
  auto der = leaf.der();
  auto spki = find_spki(der);
  ASSERT_TRUE(spki);
  // The pin is the base64 of SHA-256 over the SPKI bytes, the same digest PinningVerifier holds.
  std::array<std::uint8_t, 32> digest{};
  SHA256(spki->data(), spki->size(), digest.data());
  EXPECT_EQ(base64(digest), leaf.spki_pin());
}

TEST(PinningVerifier, MatchesFirstPinnedCertificateAndListsTheOthers) {
  auto chain = testing::make_chain("Chain", {{"p.test"}, {}, false});
  Digest leaf_pin{};
  auto leaf_der = chain.leaf.der();
  auto spki = find_spki(leaf_der);
  SHA256(spki->data(), spki->size(), leaf_pin.data());
  PinningVerifier v("p.test", {leaf_pin});

  std::vector<std::string> observed;
  // Bytes{0x30} cannot be parsed and is passed over, so the leaf at index 1 is what matches.
  std::vector<Bytes> pinned_leaf{Bytes{0x30}, leaf_der};
  EXPECT_TRUE(v.matches(pinned_leaf, observed));
  EXPECT_TRUE(observed.empty()) << "an unparsable certificate is skipped silently";

  // Every parsable certificate that misses a pin has its pin appended in chain order; Bytes{0x01}
  // adds nothing.
  std::vector<Bytes> other{chain.intermediate.der(), Bytes{0x01}, chain.root.der()};
  EXPECT_FALSE(v.matches(other, observed));
  EXPECT_EQ(observed, (std::vector<std::string>{chain.intermediate.spki_pin(), chain.root.spki_pin()}));

  observed.clear();
  std::vector<Bytes> unreadable{Bytes{0x30}, Bytes{}};
  EXPECT_FALSE(v.matches(unreadable, observed));
  EXPECT_TRUE(observed.empty());
  EXPECT_EQ(v.debug(), "PinningVerifier { pins: [\"" + base64(leaf_pin) + "\"] }");
}

TEST(PinnedClientConfig, BuiltInPinsDecode) {
  auto config = build_pinned_client_config();
  EXPECT_NE(config.verifier, nullptr);
  EXPECT_FALSE(config.root_pem) << "the product trusts the system's root set";
}

TEST(PinnedClientConfigDeathTest, BrokenPinStopsTheProgram) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Forty-four base64 characters with one '=' decode to 32 bytes; the last pin below decodes to
  // only 16.
  const char* good = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  EXPECT_DEATH(build_pinned_client_config({"h", {good, "not base64 at all!!", good}, std::nullopt}),
               "invalid base64 SPKI pin");
  EXPECT_DEATH(build_pinned_client_config({"h", {good, good, "AAAAAAAAAAAAAAAAAAAAAA=="}, std::nullopt}),
               "SPKI pin must be 32 bytes");
}

}  // namespace
}  // namespace korvanta::pinning
