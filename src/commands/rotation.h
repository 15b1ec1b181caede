// Moving a live connection to another transport of the cached list without passing through
// Disconnected; the monitor rotates on a schedule, the poller on an emergency switch.
#pragma once

#include "commands/command.h"

#include <string>

namespace korvanta::commands {

// `reason` appears in the log only. The outcome is logged, not returned.
rt::Task<void> rotate_transport(CommandContext ctx, std::string reason);

}  // namespace korvanta::commands
