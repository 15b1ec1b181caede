#pragma once

#include <filesystem>
#include <string_view>

namespace korvanta::testing {

// Writes an executable "#!/bin/sh" script with `body` at `path` and returns the path.
std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace korvanta::testing
