#include "shell/window_icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvanta::shell {
namespace {

constexpr int kSize = 32;

// A blue disc with a white keyhole, edges softened over one pixel.
std::array<std::uint8_t, kSize * kSize * 4> draw() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  auto coverage = [](double dist, double radius) { return std::clamp(radius - dist + 0.5, 0.0, 1.0); };
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      double cx = x + 0.5 - kSize / 2.0, cy = y + 0.5 - kSize / 2.0;
      double disc = coverage(std::hypot(cx, cy), 15.0);
      double hole = coverage(std::hypot(cx, cy + 4.0), 4.5);
      double stem = (std::abs(cx) <= 2.0 && cy >= -4.0 && cy <= 8.0) ? 1.0 : 0.0;
      double white = std::max(hole, stem);
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kSize + x) * 4)];
      p[0] = static_cast<std::uint8_t>(0x25 + (0xff - 0x25) * white);
      p[1] = static_cast<std::uint8_t>(0x63 + (0xff - 0x63) * white);
      p[2] = static_cast<std::uint8_t>(0xeb + (0xff - 0xeb) * white);
      p[3] = static_cast<std::uint8_t>(255.0 * disc);
    }
  }
  return px;
}

}  // namespace

RgbaImage default_window_icon() {
  static const auto pixels = draw();
  return {kSize, kSize, pixels};
}

}  // namespace korvanta::shell
