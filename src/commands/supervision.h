// The tasks that watch a live connection: the monitor, the connectivity check after a connect,
// and the subscription poller.
#pragma once

#include "commands/command.h"

#include <cstdint>

namespace korvanta::commands {

// Runs until aborted by a disconnect or until the connection is lost.
rt::Task<void> monitor_connection(CommandContext ctx);
// One connectivity check through the local HTTP port, right after a connect.
rt::Task<void> verify_connection_task(CommandContext ctx, std::uint16_t http_port);

}  // namespace korvanta::commands
