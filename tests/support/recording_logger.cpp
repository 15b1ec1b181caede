/*
 * Keeps every log record in memory behind a mutex; install() registers one process-wide instance
 * with the log facade, and tests read, search or clear the records.
 */
#include "support/recording_logger.h"

namespace korvanta::testing {

RecordingLogger& RecordingLogger::install() {
  static RecordingLogger logger;
  // The lambda runs once per process, so later calls return the same logger without registering it
  // again.
  static bool installed = [] {
    log::set_logger(&logger);
    log::set_max_level(log::Level::Trace);
    return true;
  }();
  (void)installed;
  return logger;
}

void RecordingLogger::log(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lk(m_);
  records_.push_back({level, std::string(target), std::string(message)});
}

std::vector<RecordingLogger::Record> RecordingLogger::records() const {
  std::lock_guard lk(m_);
  return records_;
}

void RecordingLogger::clear() {
  std::lock_guard lk(m_);
  records_.clear();
}

bool RecordingLogger::contains(std::string_view needle) const {
  std::lock_guard lk(m_);
  for (const auto& r : records_)
    if (r.message.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace korvanta::testing
