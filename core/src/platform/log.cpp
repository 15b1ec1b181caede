/*
 * Keeps the process-wide logger and the maximum level in atomics. The header's record templates
 * call enabled before formatting anything, so a filtered record costs no format, and then call
 * write. A logger can be installed only once and is never replaced or cleared.
 */
#include "platform/log.h"

#include <atomic>

namespace korvanta::log {
namespace {
std::atomic<Logger*> g_logger{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int.
  return "INFO";
}

bool set_logger(Logger* l, std::string* why) {
  Logger* expected = nullptr;
  // Succeeds only while the slot is still null, so of racing callers exactly one installs its
  // logger.
  if (g_logger.compare_exchange_strong(expected, l)) return true;
  if (why) *why = "attempted to set a logger after the logging system was already initialized";
  return false;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level)); }
Level max_level() { return static_cast<Level>(g_max_level.load()); }
Logger* logger() { return g_logger.load(); }

bool enabled(Level level, std::string_view target) {
  // Levels grow with verbosity, e.g. Debug (4) above the default Info (3), so such a record is
  // dropped before the logger is asked.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Logger* l = g_logger.load(std::memory_order_acquire);
  return l && l->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) l->log(level, target, message);
}

}  // namespace korvanta::log
