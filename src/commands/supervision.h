// The tasks that watch a live connection: the monitor and the connectivity check after a connect
// (the subscription poller has its own file).
#pragma once

#include "commands/command.h"

#include <cstdint>

namespace korvanta::commands {

// Runs until aborted by a disconnect or until the connection is lost. `generation` names the
// connection it watches: an exit address measured after that connection has gone is dropped.
rt::Task<void> monitor_connection(CommandContext ctx, std::uint64_t generation);
// One connectivity check through the local HTTP port, right after a connect; its outcome reaches
// the state and the page only while connection `generation` is still up.
rt::Task<void> verify_connection_task(CommandContext ctx, std::uint16_t http_port, std::uint64_t generation);

// Keeps `tunnel` as the connection's TUN process; the caller holds the lock. As soon as it ends,
// the system proxy takes over, as at a tick of the monitor, unless it was stopped or replaced
// meanwhile or its connection has gone.
void keep_tun_process(const CommandContext& ctx, rt::Executor ex, AppStateData& st, Child tunnel);

}  // namespace korvanta::commands
