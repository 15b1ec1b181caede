// The subscription refreshed while connected: the cached document and transport list kept
// current, and the service's emergency switches acted on.
#pragma once

#include "commands/command.h"
#include "config/subscription_config.h"

#include <optional>
#include <utility>

namespace korvanta::commands {

// Every poller interval from its start: fetch, replace the cache, tell the page of switches raised
// or cleared, and rotate once when one was raised. Ends at the first tick that finds the
// connection down, or when aborted.
rt::Task<void> subscription_poller(CommandContext ctx);

// (CDN mode, whitelist mode) of a document; none when it has no emergency object.
std::optional<std::pair<bool, bool>> emergency_switches(const SubscriptionConfig& config);

}  // namespace korvanta::commands
