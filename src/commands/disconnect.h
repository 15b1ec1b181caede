// Disconnect: everything a connect or a rotation set up is taken down, in order.
#pragma once

#include "commands/command.h"

#include <string>

namespace korvanta::commands {

// The routing of a connection: the TUN process, the route exclusion, the secondary Xray and the
// system proxy, each field emptied. The caller holds the lock; failures are logged and passed.
rt::Task<void> stop_connection(AppStateData& state, std::shared_ptr<const Services> services);

// Always "disconnected".
rt::Task<std::string> disconnect_vpn(CommandContext ctx);

rt::Task<CommandAnswer> disconnect(CommandContext ctx);

}  // namespace korvanta::commands
