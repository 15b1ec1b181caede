#include "manager/jitter.h"

#include <random>

namespace korvanta {

std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, double u) {
  // Held in whole nanoseconds before the truncation, so the largest draws reach 1.3 × base
  // instead of falling a rounding error short of it.
  auto exact = std::chrono::duration<double, std::milli>(base) * (0.7 + 0.6 * u);
  auto held = std::chrono::round<std::chrono::nanoseconds>(exact);
  return std::chrono::duration_cast<std::chrono::milliseconds>(held);
}

std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  double u = static_cast<double>(gen() >> 12) * 0x1p-52;
  return jittered_delay(base, u);
}

}  // namespace korvanta
