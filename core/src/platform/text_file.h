#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvanta {

// The whole file when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace korvanta
