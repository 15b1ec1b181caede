// A pause varied by ±30 %, so that retries and launches of many clients do not line up.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvanta {

// base × (0.7 + 0.6 × u), u uniform in [0, 1) with 52 random bits, truncated to whole
// milliseconds.
std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base);

// The same for a given draw u; what jittered_delay computes.
std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, double u);

}  // namespace korvanta
