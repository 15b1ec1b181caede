#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

// The whole file when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Replaces the file's whole content, creating it with `mode` (before the umask); the error is
// the system error's text.
Result<Unit, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content,
                                           mode_t mode);

}  // namespace korvanta
