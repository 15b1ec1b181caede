#include "transport/private_file.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/text_file.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korvanta {

Result<Unit, std::error_code> write_private_file(const std::filesystem::path& path, std::string_view content) {
  return write_file(path, content, WriteMode::Fresh, 0600);
}

Result<Unit, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return err(os_error(errno));
  return Unit{};
}

std::optional<std::filesystem::path> remove_config_later(const std::filesystem::path& path,
                                                         std::chrono::milliseconds delay,
                                                         std::string_view target,
                                                         std::string_view engine) {
  std::this_thread::sleep_for(delay);
  if (auto removed = remove_file(path); !removed) {
    log::warn(target, "failed to remove {} config file: {}", engine, os_error_text(removed.error()));
    return path;
  }
  return std::nullopt;
}

}  // namespace korvanta
