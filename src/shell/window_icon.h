// The built-in 32 x 32 RGBA image: the window's icon and the tray icon's image, the bundle's
// icons/32x32.png built in.
#pragma once

#include <cstdint>
#include <span>

namespace korvanta::shell {

struct RgbaImage {
  int width;
  int height;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

RgbaImage default_window_icon();

}  // namespace korvanta::shell
