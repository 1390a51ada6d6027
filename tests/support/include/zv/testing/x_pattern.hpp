#pragma once
// The known pictures that the test painter draws and the tests expect back.
#include <cstdint>

namespace zv::testing {

// Colour (0xRRGGBB) of pixel (x, y) of the pattern numbered `seed`: every pixel differs from
// its neighbours in all three colour bytes, so a shifted or mixed-up row shows at once.
constexpr std::uint32_t pattern_pixel(std::uint32_t seed, std::uint32_t x, std::uint32_t y) {
  std::uint32_t h = seed * 0x9E3779B9u ^ (x * 0x85EBCA6Bu) ^ (y * 0xC2B2AE35u);
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h & 0xFFFFFFu;
}

// The side of the ticker square of the scene program's "picture" scene (tests/support/xscene),
// in the lower right corner of its region: the one part of that picture that changes.
inline constexpr std::uint32_t kTickerSize = 32;

// The cursor that the painter's "cursor-bitmap" command sets: 16 x 16 with the hot spot at
// (3, 5); the top half opaque, red in its left eight columns and blue in its right eight;
// the bottom half transparent.
inline constexpr std::uint32_t kBitmapCursorSize = 16;
inline constexpr std::int32_t kBitmapCursorHotX = 3, kBitmapCursorHotY = 5;
constexpr std::uint32_t bitmap_cursor_argb(std::uint32_t x, std::uint32_t y) {
  if (y >= 8) return 0;
  return x < 8 ? 0xFFFF0000u : 0xFF0000FFu;
}

}  // namespace zv::testing
