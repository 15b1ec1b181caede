/*
 * Records which tunnel process this run started and, on the next start, kills it only if that same
 * process is still alive. A ProcessIdentity is built from the start ticks in /proc/<pid>/stat plus
 * the boot id. It is written as one "pid ticks boot" line, then read back and compared field by
 * field with the live process's identity. A match must also pass an executable or command-name
 * check before SIGKILL. Any failure to read or parse ends with nothing killed.
 */
#include "tun/tun_marker.h"

#include "platform/exit_status.h"
#include "platform/log.h"
#include "platform/make_folders.h"
#include "platform/text_file.h"
#include "platform/utf8_text.h"

#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <fstream>
#include <sstream>

namespace korvanta {
namespace {

// Nothing only when the file cannot be opened; an empty file yields an empty string.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Accepts only text that from_chars consumes whole: "42" gives 42, while "42x", "" or a value out
// of range for T give nothing.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

// An unreadable boot id becomes empty; a marker written with it then fails parse_tun_marker, which
// needs a non-empty third field, so that tunnel is never killed.
std::string current_boot_id() {
  auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  return text ? std::string(trim_unicode_space(*text)) : std::string();
}

// The kernel keeps the first 15 bytes of the name a program was started under.
constexpr std::size_t kCommLength = 15;
// Compared cut to kCommLength: the name is 17 bytes, so the comm expected is "hev-socks5-tunn".
constexpr std::string_view kTunnelName = "hev-socks5-tunnel";
constexpr std::string_view kDeletedSuffix = " (deleted)";

// A link that cannot be read (the process gone or not ours to inspect) or a program path that
// cannot be resolved gives false.
bool runs_executable(pid_t pid, const std::filesystem::path& program) {
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
  if (ec) return false;
  // A binary replaced since the tunnel started (an update) is shown with this suffix.
  if (exe.ends_with(kDeletedSuffix)) exe.resize(exe.size() - kDeletedSuffix.size());
  auto resolved = std::filesystem::weakly_canonical(program, ec);
  return !ec && exe == resolved.string();
}

bool has_tunnel_name(pid_t pid) {
  auto comm = read_small_file(fmt::format("/proc/{}/comm", pid));
  return comm && trim_unicode_space(*comm) == kTunnelName.substr(0, kCommLength);
}

// Either check suffices: a tunnel started from another path still matches by its name, and a
// renamed one by its executable.
bool is_tunnel_program(pid_t pid, const std::filesystem::path& program) {
  return runs_executable(pid, program) || has_tunnel_name(pid);
}

}  // namespace

std::optional<unsigned long long> parse_start_ticks(std::string_view stat) {
  // "pid (comm) state ppid ..."; comm is free text, so count from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // After ')': field 3 (state) is the first; the start time is field 22.
  int field = 2;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    std::size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    // A line feed or the end stops the scan, so a stat with fewer than 22 fields gives nothing.
    if (j == i) break;
    if (++field == 22) return parse_number<unsigned long long>(rest.substr(i, j - i));
    i = j;
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  // A pid of 0 or less is refused: kill with such a pid would reach a process group or every
  // process.
  if (pid <= 0) return std::nullopt;
  auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  auto ticks = parse_start_ticks(*stat);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{pid, *ticks, current_boot_id()};
}

// For example "1234 5678 <boot id>\n"; parse_tun_marker splits it at the first two spaces.
std::string format_tun_marker(const ProcessIdentity& id) {
  return fmt::format("{} {} {}\n", id.pid, id.start_ticks, id.boot_id);
}

// "1234 5678 abc" gives {1234, 5678, "abc"}; "1234  5678 abc" fails because the ticks field
// between the two spaces is empty, and "1234 5678 a b" fails on the space inside the boot id.
std::optional<ProcessIdentity> parse_tun_marker(std::string_view text) {
  text = trim_unicode_space(text);
  auto first = text.find(' ');
  auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto pid = parse_number<pid_t>(text.substr(0, first));
  auto ticks = parse_number<unsigned long long>(text.substr(first + 1, second - first - 1));
  std::string_view boot = text.substr(second + 1);
  if (!pid || *pid <= 0 || !ticks || boot.empty() || boot.find_first_of(" \n") != std::string_view::npos)
    return std::nullopt;
  return ProcessIdentity{*pid, *ticks, std::string(boot)};
}

std::filesystem::path tun_marker_path(const SystemTools& tools) { return tools.data_folder() / ".tun-process"; }

void record_tun_process(const SystemTools& tools, pid_t pid) {
  auto id = process_identity(pid);
  if (!id) {
    log::warn(log::target::kTun, "hev-socks5-tunnel ended before it could be recorded");
    return;
  }
  (void)make_folders(tools.data_folder());
  if (auto w = write_file(tun_marker_path(tools), format_tun_marker(*id), WriteMode::Replace, 0600); !w)
    log::warn(log::target::kTun, "Failed to record the TUN process: {}", os_error_text(w.error()));
}

void forget_tun_process(const SystemTools& tools) {
  std::error_code ec;
  std::filesystem::remove(tun_marker_path(tools), ec);
}

void cleanup_stale_tun_process(const SystemTools& tools,
                               const std::function<std::filesystem::path()>& tunnel_program) {
  const auto marker = tun_marker_path(tools);
  auto text = read_small_file(marker);
  if (!text) return;
  // The whole identity must be equal, so a reused pid with other start ticks, or a pid recorded in
  // an earlier boot, is not killed.
  if (auto recorded = parse_tun_marker(*text)) {
    auto running = process_identity(recorded->pid);
    if (running && *running == *recorded && is_tunnel_program(recorded->pid, tunnel_program())) {
      log::info(log::target::kTun, "Stale hev-socks5-tunnel found (pid {}) — stopping it", recorded->pid);
      ::kill(recorded->pid, SIGKILL);
    }
  }
  // The marker is deleted whether or not it parsed or a process was killed; only a marker that
  // cannot be opened stays.
  std::error_code ec;
  std::filesystem::remove(marker, ec);
}

}  // namespace korvanta
