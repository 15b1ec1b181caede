#include "platform/text_file.h"

#include "platform/utf8_text.h"

#include <fcntl.h>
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

}  // namespace korvanta
