/*
 * Finds the home folder from HOME or, failing that, the password database. It builds the data
 * folder from an absolute XDG_DATA_HOME, else .local/share under home, else the working folder,
 * each with korvanta appended. A relative XDG_DATA_HOME is ignored.
 */
#include "transport/app_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

namespace korvanta {

std::filesystem::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return found->pw_dir;
  return {};
}

std::filesystem::path app_data_dir() {
  std::filesystem::path data_home;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') {
    data_home = xdg;
  } else if (auto home = home_dir(); !home.empty()) {
    data_home = home / ".local" / "share";
  } else {
    data_home = ".";
  }
  return data_home / "korvanta";
}

}  // namespace korvanta
