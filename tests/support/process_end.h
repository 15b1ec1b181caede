// Whether something killed a child before the test looked, without waiting on a clock.
#pragma once

#include "platform/process.h"

#include <string>

namespace korvanta::testing {

// Sends SIGTERM and waits for the end: "signal: 9 (SIGKILL)" when the child had been killed
// before, "signal: 15 (SIGTERM)" when it was still running.
std::string end_with_sigterm(Child& child);

}  // namespace korvanta::testing
