/*
 * Checks by stat whether anything exists at a path, and finds the running executable's folder by
 * reading the /proc/self/exe link; any read error gives nullopt.
 */
#include "platform/program_files.h"

#include <sys/stat.h>

#include <system_error>

namespace korvanta {

bool program_exists(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace korvanta
