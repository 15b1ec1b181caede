// Files that hold credentials: readable by their owner only from the moment they exist.
#pragma once

#include "platform/result.h"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvanta {

// Creates the file new with mode 0600 (a file already at the path is replaced) and writes the
// content. On failure whatever part of the file exists is deleted.
Result<Unit, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view content);

// Deletes a file; a file that is already gone counts as a failure.
Result<Unit, std::error_code> remove_file(const std::filesystem::path& path);

}  // namespace korvanta
