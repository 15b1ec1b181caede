// Build-time tool: compresses every file of a page build with brotli and writes a C++ source with
// the asset table and the script hash of the host document.
//
//   korvanta_assetgen PAGE_DIR OUT.cpp NAMESPACE
//
// The output defines NAMESPACE::assets() and NAMESPACE::document_script_hash().
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_base64(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("sha256 failed");
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return b64;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of attribute `name` inside one start tag, quoted or bare.
std::optional<std::string> attribute(const std::string& tag, const std::string& name) {
  std::string low = lower(tag);
  std::size_t pos = 0;
  while ((pos = low.find(name, pos)) != std::string::npos) {
    bool starts = pos > 0 && std::isspace(static_cast<unsigned char>(low[pos - 1]));
    std::size_t eq = low.find_first_not_of(" \t\r\n", pos + name.size());
    if (!starts || eq == std::string::npos || low[eq] != '=') {
      pos += name.size();
      continue;
    }
    std::size_t v = low.find_first_not_of(" \t\r\n", eq + 1);
    if (v == std::string::npos) return std::nullopt;
    if (tag[v] == '"' || tag[v] == '\'') {
      std::size_t end = tag.find(tag[v], v + 1);
      if (end == std::string::npos) return std::nullopt;
      return tag.substr(v + 1, end - v - 1);
    }
    std::size_t end = tag.find_first_of(" \t\r\n>", v);
    return tag.substr(v, end - v);
  }
  return std::nullopt;
}

// The CSP hash of the document's script: the text of its first script element when inline, else
// the bytes of the file that element loads.
std::string document_script_hash(const fs::path& root, const std::string& document) {
  std::string low = lower(document);
  std::size_t open = low.find("<script");
  if (open == std::string::npos) throw std::runtime_error("index.html has no script element");
  std::size_t tag_end = low.find('>', open);
  if (tag_end == std::string::npos) throw std::runtime_error("index.html: unterminated script tag");
  std::string tag = document.substr(open, tag_end - open);
  if (auto src = attribute(tag, "src")) {
    std::string rel = *src;
    if (auto q = rel.find_first_of("?#"); q != std::string::npos) rel.resize(q);
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.starts_with("./")) rel.erase(0, 2);
    return "'sha256-" + sha256_base64(read_all(root / rel)) + "'";
  }
  std::size_t close = low.find("</script", tag_end);
  if (close == std::string::npos) throw std::runtime_error("index.html: unterminated script element");
  return "'sha256-" + sha256_base64(document.substr(tag_end + 1, close - tag_end - 1)) + "'";
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: korvanta_assetgen PAGE_DIR OUT.cpp NAMESPACE\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    fs::path out_path = argv[2];
    std::string ns = argv[3];

    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      files.emplace_back("/" + fs::relative(e.path(), root).generic_string(), e.path());
    }
    std::sort(files.begin(), files.end());
    auto doc = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.first == "/index.html"; });
    if (doc == files.end()) throw std::runtime_error("the page has no index.html");
    std::string hash = document_script_hash(root, read_all(doc->second));

    std::ostringstream o;
    o << "// Generated by korvanta_assetgen from the page build; do not edit.\n"
      << "#include \"shell/asset_table.h\"\n\n"
      << "#include <string_view>\n\n"
      << "namespace " << ns << " {\nnamespace {\n\n";
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string raw = read_all(files[i].second);
      std::string packed = compress(raw);
      sizes.push_back(raw.size());
      o << "const unsigned char kAsset" << i << "[] = {";
      for (std::size_t j = 0; j < packed.size(); ++j) {
        if (j % 24 == 0) o << "\n ";
        o << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
      }
      o << "\n};\n\n";
    }
    o << "const korvanta::shell::EmbeddedAsset kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      o << "    {" << cpp_string(files[i].first) << ", kAsset" << i << ", sizeof kAsset" << i << ", "
        << sizes[i] << "},\n";
    o << "};\n\n}  // namespace\n\n"
      << "korvanta::shell::AssetTable assets() { return korvanta::shell::AssetTable(kEntries); }\n\n"
      << "std::string_view document_script_hash() { return " << cpp_string(hash) << "; }\n\n"
      << "}  // namespace " << ns << "\n";

    std::string text = o.str();
    std::error_code ec;
    if (fs::exists(out_path, ec) && read_all(out_path) == text) return 0;  // keep the timestamp
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + out_path.string());
  } catch (const std::exception& e) {
    std::cerr << "korvanta_assetgen: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
