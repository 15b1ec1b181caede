// The update commands: whether a newer release exists, and its download and install. Neither
// restarts the client; a new version runs from the next start.
#pragma once

#include "commands/command.h"

namespace korvanta::commands {

// The newer release's version as a JSON string, or null.
rt::Task<CommandAnswer> check_for_updates(CommandContext ctx);
// Checks afresh, then downloads, verifies and installs; null when done. A second call while one
// runs waits for it.
rt::Task<CommandAnswer> install_update(CommandContext ctx);

}  // namespace korvanta::commands
