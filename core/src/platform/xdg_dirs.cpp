/*
 * Locates per-user folders. home_dir prefers HOME and falls back to the password database;
 * xdg_base_dir takes an absolute XDG variable or a path under home; app_data_dir appends korvanta
 * and falls back to the working folder.
 */
#include "platform/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace korvanta {

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no fixed limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return {};
}

std::filesystem::path xdg_base_dir(const char* variable, const std::filesystem::path& in_home) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  if (auto home = home_dir(); !home.empty()) return home / in_home;
  return {};
}

std::filesystem::path app_data_dir() {
  auto data_home = xdg_base_dir("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
  return (data_home.empty() ? std::filesystem::path(".") : data_home) / "korvanta";
}

}  // namespace korvanta
