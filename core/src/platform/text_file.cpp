#include "platform/text_file.h"

#include "platform/exit_status.h"
#include "platform/unique_fd.h"
#include "platform/utf8_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvanta {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  ::close(fd);
  if (failed || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::error_code write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

int open_flags(WriteMode how) {
  // A link at the path fails the open (ELOOP) instead of having its target written.
  constexpr int kBase = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  switch (how) {
    case WriteMode::Replace: return kBase | O_TRUNC;
    case WriteMode::Append: return kBase | O_APPEND;
    // O_EXCL after the unlink: the file is always new, so its mode is the one given here, and a
    // link planted after the unlink fails the open.
    case WriteMode::Fresh: return kBase | O_EXCL;
  }
  return kBase;
}

}  // namespace

Result<Unit, std::error_code> write_file(const std::filesystem::path& path, std::string_view content,
                                         WriteMode how, mode_t mode) {
  const bool fresh = how == WriteMode::Fresh;
  if (fresh && ::unlink(path.c_str()) != 0 && errno != ENOENT) return err(os_error(errno));
  UniqueFd fd(::open(path.c_str(), open_flags(how), mode));
  if (!fd.valid()) return err(os_error(errno));

  std::error_code failed;
  if (fresh && ::fchmod(fd.get(), mode) != 0) failed = os_error(errno);
  if (!failed) failed = write_all(fd.get(), content);
  // Some file systems report a failed write only at the close.
  if (!failed && ::close(fd.release()) != 0) failed = os_error(errno);
  if (!failed) return Unit{};
  fd.reset();
  if (fresh) ::unlink(path.c_str());
  return err(failed);
}

Result<Unit, std::string> write_whole_file(const std::filesystem::path& path, std::string_view content,
                                           mode_t mode) {
  auto written = write_file(path, content, WriteMode::Replace, mode);
  if (!written) return err(os_error_text(written.error()));
  return Unit{};
}

}  // namespace korvanta
