// The start-up update check: once, a while after start-up, and it only logs its outcome.
#pragma once

#include "commands/command.h"

namespace korvanta {

// Waits Timings::startup_update_check_delay, then checks. Spawned by the setup hook.
rt::Task<void> check_update_on_startup(CommandContext ctx);

}  // namespace korvanta
