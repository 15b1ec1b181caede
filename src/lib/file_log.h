// File logging: the process-wide log file, the line format and the record filter.
#pragma once

#include "platform/log.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace korvanta {

// One log file written without a user-space buffer, whole lines under its own lock.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Takes an open descriptor; the first one stays, a later one is closed.
  void set(int fd);
  bool is_set() const;
  void write_line(std::string_view level, std::string_view target, std::string_view message);
  void flush();

 private:
  mutable std::mutex m_;
  int fd_ = -1;
};

// "[%Y-%m-%d %H:%M:%S%.3f LEVEL target] message\n" in local time, milliseconds truncated.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view level,
                            std::string_view target, std::string_view message);

// Debug and trace never pass; information from the TLS and HTTP client layers does not either.
bool log_record_passes(log::Level level, std::string_view target);

// The process's log file cell.
LogFile& process_log_file();
void set_log_file(int fd);
void write_log_line(std::string_view level, std::string_view target, std::string_view message);

class FileLogger final : public log::Logger {
 public:
  explicit FileLogger(LogFile& file = process_log_file()) : file_(file) {}
  bool enabled(log::Level level, std::string_view target) const override;
  void log(log::Level level, std::string_view target, std::string_view message) override;
  void flush() override;

 private:
  LogFile& file_;
};

inline constexpr std::uintmax_t kLogRotateBytes = 2 * 1024 * 1024;

// Steps of start-up that set up logging in `data_dir`: the log folder, rotation, the file, the
// logger and the banner. On failure writes logging-error.txt and leaves logging off. Returns
// whether a log file is open.
bool setup_file_logging(const std::filesystem::path& data_dir, LogFile& file = process_log_file());

}  // namespace korvanta
