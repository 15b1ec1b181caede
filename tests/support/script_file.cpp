/*
 * Writes a shell script and makes it executable.
 */
#include "support/script_file.h"

#include <fstream>

namespace korvanta::testing {

std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body;
  }
  // Runs after the block above has closed the file; the mode becomes owner rwx only.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

}  // namespace korvanta::testing
