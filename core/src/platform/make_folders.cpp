/*
 * Makes a folder with mkdir, climbing to the parents only when one of them is missing.
 */
#include "platform/make_folders.h"

#include "platform/exit_status.h"

#include <sys/stat.h>

#include <cerrno>

namespace korvanta {

Result<Unit, std::error_code> make_folders(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return Unit{};
  if (::mkdir(dir.c_str(), mode) == 0) return Unit{};
  int error = errno;
  // The leaf first: only a missing parent sends the walk upwards.
  if (error == ENOENT && dir.parent_path() != dir) {
    // The parents take the default mode, not `mode`.
    if (auto parent = make_folders(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), mode) == 0) return Unit{};
    error = errno;
  }
  struct stat st;
  // An existing directory counts as success, including one made by someone else meanwhile.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Unit{};
  return err(os_error(error));
}

}  // namespace korvanta
