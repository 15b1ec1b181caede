/*
 * Builds X.509 certificates with OpenSSL. issue() takes a new or given key, fills a v3 certificate
 * with serial, validity, names and extensions, and signs it with the issuer's key or, for a root,
 * its own; the make_ functions pick CA flag, lifetime and alternative names, and make_chain has
 * root sign intermediate and intermediate sign leaf. TestCert owns both objects and exports them
 * as PEM, DER or a pin.
 */
#include "support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace korvanta::testing {
namespace {

void check(int ok, const char* what) {
  // OpenSSL calls return 1 on success and 0 or a negative value on failure, so both count as
  // errors.
  if (ok <= 0) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::unique_ptr<EVP_PKEY, KeyDeleter> new_key() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("test certificate: key generation");
  return std::unique_ptr<EVP_PKEY, KeyDeleter>(k);
}

std::unique_ptr<EVP_PKEY, KeyDeleter> read_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!k) throw std::runtime_error("test certificate: unreadable key");
  return std::unique_ptr<EVP_PKEY, KeyDeleter>(k);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // With both certificates set, "hash" is computed from the subject's public key and
  // "keyid:always" is taken from the issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("test certificate: extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// `key_pem`: the subject's private key; empty for a new one.
TestCert issue(const TestCert* issuer, const std::string& cn, bool ca, long not_before, long not_after,
               const std::string& san, const std::string& key_pem = {}) {
  // Shared across calls, so each certificate made in the process gets its own serial, starting at
  // 1000.
  static std::atomic<long> serial{1000};
  TestCert out;
  out.key = key_pem.empty() ? new_key() : read_key(key_pem);
  out.cert.reset(X509_new());
  X509* c = out.cert.get();
  // The version field counts from zero, so 2 marks an X.509 v3 certificate, which extensions need.
  check(X509_set_version(c, 2), "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial++), "serial");
  X509_gmtime_adj(X509_getm_notBefore(c), not_before);
  X509_gmtime_adj(X509_getm_notAfter(c), not_after);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name), "issuer");
  check(X509_set_pubkey(c, out.key.get()), "public key");
  X509* issuer_cert = issuer ? issuer->cert.get() : c;
  // Added first because for a root the issuer is this certificate, so the authority key identifier
  // below reads it from here.
  add_ext(c, issuer_cert, NID_subject_key_identifier, "hash");
  add_ext(c, issuer_cert, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, issuer_cert, NID_key_usage, "critical,digitalSignature");
    add_ext(c, issuer_cert, NID_ext_key_usage, "serverAuth");
    if (!san.empty()) add_ext(c, issuer_cert, NID_subject_alt_name, san);
  }
  // A root signs with its own key, making it self-signed; others with the issuer's key.
  check(X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()), "signature");
  return out;
}

constexpr long kDay = 24 * 3600;

}  // namespace

std::string TestCert::cert_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert.get()), "PEM");
  return bio_text(bio.get());
}

std::string TestCert::key_pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "key PEM");
  return bio_text(bio.get());
}

std::vector<unsigned char> TestCert::der() const {
  // The first call with a null output only measures the encoding; the second writes it and
  // advances p.
  int n = i2d_X509(cert.get(), nullptr);
  std::vector<unsigned char> out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(cert.get(), &p);
  return out;
}

std::string TestCert::spki_pin() const {
  int n = i2d_PUBKEY(key.get(), nullptr);
  std::vector<unsigned char> spki(static_cast<std::size_t>(n));
  unsigned char* p = spki.data();
  i2d_PUBKEY(key.get(), &p);
  unsigned char digest[32];
  SHA256(spki.data(), spki.size(), digest);
  // 32 digest bytes make 44 base64 characters: 11 groups of four, the last padded with one '='.
  std::string out(44, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, 32);
  return out;
}

TestCert make_root(const std::string& cn) { return issue(nullptr, cn, true, -kDay, 365 * kDay, ""); }

TestCert make_intermediate(const TestCert& issuer, const std::string& cn) {
  return issue(&issuer, cn, true, -kDay, 365 * kDay, "");
}

TestCert make_leaf(const TestCert& issuer, const LeafOptions& o) {
  std::string san;
  for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  // An expired leaf was valid from 30 days ago to 2 days ago; otherwise it runs from a day ago for
  // 90 days.
  long not_before = o.expired ? -30 * kDay : -kDay;
  long not_after = o.expired ? -2 * kDay : 90 * kDay;
  return issue(&issuer, o.dns_names.empty() ? "leaf" : o.dns_names.front(), false, not_before, not_after, san,
               o.key_pem);
}

TestChain make_chain(const std::string& name, const LeafOptions& leaf) {
  TestChain c;
  c.root = make_root(name + " Root CA");
  c.intermediate = make_intermediate(c.root, name + " Intermediate CA");
  c.leaf = make_leaf(c.intermediate, leaf);
  return c;
}

}  // namespace korvanta::testing
