// Files that hold credentials: readable by their owner only from the moment they exist.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace korvanta {

// Creates the file new with mode 0600 (a file already at the path is replaced) and writes the
// content. On failure whatever part of the file exists is deleted.
Result<Unit, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view content);

// Deletes a file; a file that is already gone counts as a failure.
Result<Unit, std::error_code> remove_file(const std::filesystem::path& path);

// Sleeps `delay` (the configuration-delete delay), then deletes the file. On failure logs "failed to remove
// {engine} config file: ..." at `target` and gives the path back, to be deleted on release.
std::optional<std::filesystem::path> remove_config_later(const std::filesystem::path& path,
                                                         std::chrono::milliseconds delay,
                                                         std::string_view target,
                                                         std::string_view engine);

}  // namespace korvanta
