// Connect: the cached (or freshly fetched) transport list, the race, the winner installed, the
// supervision tasks started and the desktop routed through it.
#pragma once

#include "commands/command.h"

#include <string>

namespace korvanta::commands {

// "connected" or "already connected"; otherwise the failure's text.
rt::Task<Result<std::string, std::string>> connect_vpn(CommandContext ctx);

// The page's command: the success text as its value, a failure text as its error.
rt::Task<CommandAnswer> connect(CommandContext ctx);

// Start-up fills the cache so that the first connect needs no fetch.
rt::Task<void> prefetch_subscription(CommandContext ctx);

}  // namespace korvanta::commands
