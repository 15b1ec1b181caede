/*
 * Writes timestamped log lines to one process-wide descriptor under a mutex. setup_file_logging
 * makes data_dir/logs, rotates an oversized korvanta.log, opens it for appending and hands the
 * descriptor to a LogFile. For the process's own file it also installs a FileLogger capped at
 * Info, which filters each record with log_record_passes before LogFile::write_line formats it.
 */
#include "lib/file_log.h"

#include "platform/exit_status.h"
#include "platform/make_folders.h"
#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <system_error>

namespace korvanta {
namespace fs = std::filesystem;

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Only the first valid descriptor is kept: after set(5), a call to set(7) closes 7 and keeps 5,
// while set(5) again closes nothing.
void LogFile::set(int fd) {
  std::lock_guard lk(m_);
  if (fd_ >= 0) {
    if (fd >= 0 && fd != fd_) ::close(fd);
    return;
  }
  fd_ = fd;
}

bool LogFile::is_set() const {
  std::lock_guard lk(m_);
  return fd_ >= 0;
}

void LogFile::write_line(std::string_view level, std::string_view target, std::string_view message) {
  std::lock_guard lk(m_);
  if (fd_ < 0) return;
  std::string line = format_log_line(std::chrono::system_clock::now(), level, target, message);
  const char* p = line.data();
  std::size_t left = line.size();
  // Loops because write may take only part of the line; an interrupted call is retried, and a
  // partial write continues from where it stopped.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line, nothing more
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// There is no buffer to push out, so taking the lock only waits until any write_line in progress
// has finished.
void LogFile::flush() { std::lock_guard lk(m_); }

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view level,
                            std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast truncates toward zero. For 1.5 s before the epoch, secs is -1 s and is corrected
  // to -2 s, so millis is 500.
  if (since < secs) secs -= seconds(1);  // floor for times before the epoch
  auto millis = duration_cast<milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("[{}.{:03d} {} {}] {}\n", stamp, millis, level, target, message);
}

// Levels other than Debug, Trace and Info always pass. Info is refused by target prefix, so
// sub-targets of the TLS and HTTP layers are refused too.
bool log_record_passes(log::Level level, std::string_view target) {
  if (level == log::Level::Debug || level == log::Level::Trace) return false;
  if (level == log::Level::Info &&
      (target.starts_with(log::target::kTlsLayer) || target.starts_with(log::target::kHttpLayer)))
    return false;
  return true;
}

LogFile& process_log_file() {
  static LogFile file;
  return file;
}

void set_log_file(int fd) { process_log_file().set(fd); }

void write_log_line(std::string_view level, std::string_view target, std::string_view message) {
  process_log_file().write_line(level, target, message);
}

bool FileLogger::enabled(log::Level level, std::string_view target) const {
  return log_record_passes(level, target);
}

void FileLogger::log(log::Level level, std::string_view target, std::string_view message) {
  if (!log_record_passes(level, target)) return;
  file_.write_line(log::level_name(level), target, message);
}

void FileLogger::flush() { file_.flush(); }

namespace {

// With logging itself broken, a failure here has nowhere to be reported.
void write_logging_error(const fs::path& file, const std::string& text) {
  (void)write_file(file, text, WriteMode::Replace, 0666);
}

}  // namespace

bool setup_file_logging(const fs::path& data_dir, LogFile& file) {
  fs::path log_dir = data_dir / "logs";
  if (auto made = make_folders(log_dir); !made) {
    // The logs folder could not be made, so the error note goes into data_dir itself.
    fs::path parent = log_dir.has_parent_path() ? log_dir.parent_path() : log_dir;
    write_logging_error(parent / "logging-error.txt", "create_dir_all failed: " + os_error_text(made.error()));
    return false;
  }

  fs::path log_path = log_dir / "korvanta.log";
  // The entry itself: a link at the path is not rotated, and the open below refuses it.
  struct stat st;
  // Rotation happens only past kLogRotateBytes (2 MiB). The rename replaces any previous
  // korvanta.old.log, and a failed rename is ignored, so lines keep being appended to the large
  // file.
  if (::lstat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > kLogRotateBytes) {
    std::error_code rename_ec;
    fs::rename(log_path, log_dir / "korvanta.old.log", rename_ec);
  }

  // Mode 0666 is narrowed by the process umask, and O_APPEND puts every line at the current end of
  // the file.
  int fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    write_logging_error(log_dir / "logging-error.txt", "open log file failed: " + os_error_text(errno));
    return false;
  }
  file.set(fd);

  // Only the process's own file backs the process-wide logger.
  if (&file == &process_log_file()) {
    // Static, so one logger serves the whole process; a set_logger refusal is written into the
    // file itself and setup carries on.
    static FileLogger logger(file);
    std::string why;
    if (!log::set_logger(&logger, &why))
      file.write_line("ERROR", "setup", fmt::format("set_logger failed: {} — using direct file writes", why));
    log::set_max_level(log::Level::Info);
  }

  std::error_code ec;
  fs::path shown = log_path.is_absolute() ? log_path : fs::absolute(log_path, ec);
  if (ec) shown = log_path;
  file.write_line("INFO", log::target::kDesktop,
                  fmt::format("Korvanta v0.1.1 started — log: {}", shown.string()));
  return true;
}

}  // namespace korvanta
