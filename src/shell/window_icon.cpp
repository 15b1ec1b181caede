#include "shell/window_icon.h"

#include <array>

namespace korvanta::shell {
namespace {

constexpr int kSize = 32;

// The bundle's 32 x 32 icon (icons/32x32.png), so the window and the tray show the same picture.
constexpr std::array<std::uint8_t, kSize * kSize * 4> kPixels = {
#include "shell/window_icon_rgba.inc"
};

}  // namespace

RgbaImage default_window_icon() { return {kSize, kSize, kPixels}; }

}  // namespace korvanta::shell
