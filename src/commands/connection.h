// The connection commands the page and the tray call.
#pragma once

#include "commands/command.h"

namespace korvanta::commands {

rt::Task<CommandAnswer> get_status(CommandContext ctx);
// The status with the routing a live connection uses: "tun" while a TUN process runs, else
// "system-proxy"; null while not connected.
rt::Task<CommandAnswer> get_current_status(CommandContext ctx);
rt::Task<CommandAnswer> get_proxy_mode(CommandContext ctx);
rt::Task<CommandAnswer> set_proxy_mode(CommandContext ctx, ProxyMode mode);

}  // namespace korvanta::commands
