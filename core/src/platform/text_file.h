#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace korvanta {

// The whole file when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// What a write does with a file already at the path. A symbolic link there is never followed:
// Replace and Append fail on it, Fresh deletes the link itself.
enum class WriteMode {
  Replace,  // empties it; a new file gets `mode` (before the umask)
  Append,   // adds to its end; a new file gets `mode` (before the umask)
  // Deletes it and creates the file new with exactly `mode`, the umask aside; a failed write
  // deletes what it wrote.
  Fresh,
};

// Writes all of `content` to `fd`, through short writes and interruptions; the error of the
// write that failed.
std::error_code write_all(int fd, std::string_view content);

// Writes the whole content. Every failure is the caller's to see: of the open, of a write (a full
// disk shows here, not as a short file) and of the close.
Result<Unit, std::error_code> write_file(const std::filesystem::path& path, std::string_view content,
                                         WriteMode how, mode_t mode);

// Replaces the file's whole content, creating it with `mode` (before the umask); the error is
// the system error's text.
Result<Unit, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content,
                                           mode_t mode);

}  // namespace korvanta
