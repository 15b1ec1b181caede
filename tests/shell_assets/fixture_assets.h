// The fixture page embedded by the generator for these tests.
#pragma once

#include "shell/asset_table.h"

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

}  // namespace korvanta::shell::fixture
