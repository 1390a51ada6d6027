#pragma once
// A synthetic desktop in BGRA8 for encoder tests and benchmarks: a gradient wallpaper, a large
// window of text that grows by one character per frame (typing), and a small window that
// slides a little every frame. Deterministic: frame n is always the same picture.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::testing {

// The picture is drawn optimised in every build, row by row: at -O0 with the sanitizers, a call
// per pixel made drawing the frames of a 1080p encoder test about half of its processor time.
// It is the tests' input, not code they check.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("O2")
#endif
inline void draw_desktop(std::uint8_t* bgra, std::size_t pitch, std::uint32_t w, std::uint32_t h,
                         std::uint32_t frame) {
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (x >= w || y >= h) return;
    std::uint8_t* p = bgra + y * pitch + std::size_t{x} * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* p = bgra + y * pitch;
    const auto r = static_cast<std::uint8_t>(20 + 60 * y / h);
    const auto g = static_cast<std::uint8_t>(60 + 100 * y / h);
    for (std::uint32_t x = 0; x < w; ++x, p += 4) {
      p[0] = static_cast<std::uint8_t>(120 + 80 * x / w);
      p[1] = g;
      p[2] = r;
      p[3] = 255;
    }
  }
  auto rect = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t rw, std::uint32_t rh,
                  std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    for (std::uint32_t y = y0; y < y0 + rh && y < h; ++y) {
      std::uint8_t* p = bgra + y * pitch + std::size_t{x0} * 4;
      for (std::uint32_t x = x0; x < x0 + rw && x < w; ++x, p += 4) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
        p[3] = 255;
      }
    }
  };
  // The editor window: title bar, white page, lines of glyphs (8 x 14 cells).
  const std::uint32_t ex = w / 16, ey = h / 12, ew = w * 5 / 8, eh = h * 3 / 4;
  rect(ex, ey, ew, 24, 40, 44, 52);
  rect(ex, ey + 24, ew, eh - 24, 250, 250, 250);
  const std::uint32_t cols = (ew - 16) / 8, rows = (eh - 40) / 14;
  const std::uint32_t chars = 600 + frame;  // one more per frame
  for (std::uint32_t c = 0; c < chars && c < cols * rows; ++c) {
    const std::uint32_t cx = ex + 8 + (c % cols) * 8, cy = ey + 32 + (c / cols) * 14;
    std::uint32_t seed = c * 2654435761u + 12345;
    if ((seed >> 27) == 0) continue;  // spaces
    for (std::uint32_t gy = 2; gy < 12; ++gy) {
      for (std::uint32_t gx = 1; gx < 7; ++gx) {
        seed = seed * 1103515245u + 12345u;
        if ((seed >> 29) < 3) put(cx + gx, cy + gy, 20, 20, 30);
      }
    }
  }
  // A small window sliding 2 pixels per frame.
  const std::uint32_t sw = w / 6, sh = h / 6;
  const std::uint32_t sx = (w * 3 / 4 + 2 * frame) % (w - sw), sy = h / 2;
  rect(sx, sy, sw, 20, 90, 30, 120);
  rect(sx, sy + 20, sw, sh - 20, 235, 235, 225);
  rect(sx + 10, sy + 30, sw / 2, sh / 3, 200, 60, 40);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

inline std::vector<std::uint8_t> desktop_picture(std::uint32_t w, std::uint32_t h,
                                                 std::uint32_t frame) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
  draw_desktop(out.data(), std::size_t{w} * 4, w, h, frame);
  return out;
}

}  // namespace zv::testing
