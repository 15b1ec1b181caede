#pragma once

#include "proxy/system_proxy.h"

namespace korvanta {

// Crash recovery at start: undoes a system proxy that a previous run left pointing at us, and
// switches the proxy off whenever that run's marker is still there. Never fails.
void cleanup_stale_proxy(SystemProxy& proxy);

}  // namespace korvanta
