// The marker `.tun-process` beside `.route-exclusion`: which hev-socks5-tunnel this run started.
// A tunnel that gained its capabilities from file capabilities loses the parent-death signal at
// exec and outlives a crashed client, its device still swallowing the desktop's traffic; the next
// start kills it, but only while the same process runs (a pid alone may have been reused).
#pragma once

#include "platform/system_tools.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta {

// A process as one boot of the machine knows it: the pid, its start time in clock ticks after boot
// (/proc/<pid>/stat), and the boot's id.
struct ProcessIdentity {
  pid_t pid = 0;
  unsigned long long start_ticks = 0;
  std::string boot_id;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of a running process, read from /proc; nothing when it is gone.
std::optional<ProcessIdentity> process_identity(pid_t pid);
// The start time of the field after the command name, which may itself hold ") " and spaces.
std::optional<unsigned long long> parse_start_ticks(std::string_view proc_stat);

std::string format_tun_marker(const ProcessIdentity& id);
std::optional<ProcessIdentity> parse_tun_marker(std::string_view text);

std::filesystem::path tun_marker_path(const SystemTools& tools);
// Records the tunnel just started; a failure is logged and otherwise ignored, the tunnel runs.
void record_tun_process(const SystemTools& tools, pid_t pid);
// Deletes the marker, ignoring errors.
void forget_tun_process(const SystemTools& tools);

// Crash recovery: kills the recorded tunnel when that very process still runs and is the tunnel
// program (its executable is the one the client would start, or it was started under the tunnel's
// name), then deletes the marker. `tunnel_program` is asked only for a live match, so nothing
// is looked up on a start without one. Never fails.
void cleanup_stale_tun_process(const SystemTools& tools,
                               const std::function<std::filesystem::path()>& tunnel_program);

}  // namespace korvanta
