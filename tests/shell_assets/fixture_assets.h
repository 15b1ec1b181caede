// The fixture page embedded by the generator for these tests.
#pragma once

#include "shell/asset_table.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace korvanta::shell::fixture {

AssetTable assets();
std::string_view document_script_hash();

inline std::string read_page_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Base64 of the SHA-256 digest: the form of a content-security hash.
inline std::string sha256_b64(const std::string& bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char out[64];
  int len = EVP_EncodeBlock(out, d, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
}

}  // namespace korvanta::shell::fixture
