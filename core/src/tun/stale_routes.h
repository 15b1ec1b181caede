#pragma once

#include "platform/system_tools.h"

namespace korvanta {

// Crash recovery at start: removes every host route that `.route-exclusion` lists, then the
// marker itself. A marker that is not readable UTF-8 text is left alone. Never fails.
void cleanup_stale_route_exclusions(const SystemTools& tools);

}  // namespace korvanta
