// Records every log record of a test binary. Installed once per process (the facade takes one
// logger); tests clear it and read it back.
#pragma once

#include "platform/log.h"

#include <mutex>
#include <string>
#include <vector>

namespace korvanta::testing {

class RecordingLogger : public log::Logger {
 public:
  struct Record {
    log::Level level;
    std::string target;
    std::string message;
  };

  // The process's recording logger, installed on first use.
  static RecordingLogger& install();

  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(log::Level level, std::string_view target, std::string_view message) override;
  void flush() override {}

  std::vector<Record> records() const;
  void clear();
  // Whether any record's message contains `needle`.
  bool contains(std::string_view needle) const;

 private:
  mutable std::mutex m_;
  std::vector<Record> records_;
};

}  // namespace korvanta::testing
