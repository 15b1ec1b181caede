/*
 * Thin wrappers over the platform writer and unlink: credential files are written fresh with mode
 * 0600, and a failed unlink reports errno as its error.
 */
#include "transport/private_file.h"

#include "platform/exit_status.h"
#include "platform/text_file.h"

#include <unistd.h>

#include <cerrno>

namespace korvanta {

Result<Unit, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view content) {
  return write_file(path, content, WriteMode::Fresh, 0600);
}

Result<Unit, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return err(os_error(errno));
  return Unit{};
}

}  // namespace korvanta
