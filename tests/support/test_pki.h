// Certificates made at test time: a root CA, an intermediate and a server leaf, all EC P-256.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace korvanta::testing {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

struct TestCert {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;

  std::string cert_pem() const;
  std::string key_pem() const;
  std::vector<unsigned char> der() const;
  // Standard base64 of the SHA-256 digest of the DER SubjectPublicKeyInfo.
  std::string spki_pin() const;
};

struct LeafOptions {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  bool expired = false;
  // The leaf's private key in PEM, for a key whose pin was fixed beforehand; empty for a new one.
  std::string key_pem;
};

TestCert make_root(const std::string& common_name);
TestCert make_intermediate(const TestCert& issuer, const std::string& common_name);
TestCert make_leaf(const TestCert& issuer, const LeafOptions& options);

// A chain a server presents: leaf, then intermediate; `root` is what a client trusts.
struct TestChain {
  TestCert root;
  TestCert intermediate;
  TestCert leaf;
  std::string served_chain_pem() const { return leaf.cert_pem() + intermediate.cert_pem(); }
};
TestChain make_chain(const std::string& name, const LeafOptions& leaf);

}  // namespace korvanta::testing
