#include "transport/private_file.h"

#include "platform/exit_status.h"
#include "platform/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace korvanta {

Result<Unit, int> write_private_file(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL after the unlink: the file is always ours and new, so its mode is the one given here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(errno);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno);
  auto fail = [&](int e) -> Result<Unit, int> {
    ::close(fd);
    ::unlink(path.c_str());
    return err(e);
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return err(e);
  }
  return Unit{};
}

Result<Unit, int> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return err(errno);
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
