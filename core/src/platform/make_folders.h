// Folder chains made with mkdir(2), so a failure carries the failing call's own error: a file
// standing where the folder belongs gives EEXIST, one standing above it ENOTDIR (libstdc++'s
// create_directories says ENOTDIR for both).
#pragma once

#include "platform/result.h"

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace korvanta {

// Makes `dir` with `mode` and every missing folder above it with 0777 (modes before the umask);
// an existing folder is success. The error is the errno of the call that failed.
Result<Unit, std::error_code> make_folders(const std::filesystem::path& dir, mode_t mode = 0777);

}  // namespace korvanta
