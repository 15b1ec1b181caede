// The one logging facade every module writes through. Records carry a level, a target (the
// module path, e.g. "korvanta_core::manager") and a message; the installed logger decides
// where they go. Until a logger is installed every call is a no-op.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace korvanta::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger once. A second call is refused with a reason in `why`.
bool set_logger(Logger* logger, std::string* why = nullptr);
void set_max_level(Level level);
Level max_level();
Logger* logger();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  record(Level::Debug, target, f, std::forward<Args>(args)...);
}

// Targets used across modules.
namespace target {
inline constexpr std::string_view kDesktop = "korvanta_desktop";
inline constexpr std::string_view kShell = "korvanta_desktop::shell";
inline constexpr std::string_view kCommands = "korvanta_desktop::commands";
inline constexpr std::string_view kTray = "korvanta_desktop::tray";
inline constexpr std::string_view kConfig = "korvanta_core::config";
inline constexpr std::string_view kFetcher = "korvanta_core::fetcher";
inline constexpr std::string_view kPinning = "korvanta_core::pinning";
inline constexpr std::string_view kManager = "korvanta_core::manager";
inline constexpr std::string_view kTransport = "korvanta_core::transport";
inline constexpr std::string_view kXray = "korvanta_core::xray";
inline constexpr std::string_view kNaive = "korvanta_core::naive";
inline constexpr std::string_view kTun = "korvanta_core::tun";
inline constexpr std::string_view kProxy = "korvanta_core::proxy";
// Module prefixes of the TLS and HTTP client layers; their information records are dropped.
inline constexpr std::string_view kTlsLayer = "korvanta_core::platform::tls";
inline constexpr std::string_view kHttpLayer = "korvanta_core::platform::http";
}  // namespace target

}  // namespace korvanta::log
