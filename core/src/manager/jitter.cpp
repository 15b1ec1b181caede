#include "manager/jitter.h"

#include <random>

namespace korvanta {

std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base, double u) {
  double ms = static_cast<double>(base.count()) * (0.7 + 0.6 * u);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::chrono::milliseconds jittered_delay(std::chrono::milliseconds base) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  double u = static_cast<double>(gen() >> 12) * 0x1p-52;
  return jittered_delay(base, u);
}

}  // namespace korvanta
