/*
 * Turns a tightly packed RGB picture into a window-sized buffer of four bytes per pixel in blue,
 * green, red order. place_picture chooses the target rectangle, which may reach beyond the window,
 * and draw_rgb clips it and fills it by nearest-neighbour sampling. Neither keeps any state
 * between calls.
 */
#include "zv/standin/paint.hpp"

#include <algorithm>

namespace zv::standin {

PlacedPicture place_picture(std::uint32_t pw, std::uint32_t ph, std::string_view scale,
                            std::uint32_t w, std::uint32_t h) {
  if (pw == 0 || ph == 0 || w == 0 || h == 0) return {};
  if (scale == "stretch") return {0, 0, w, h};
  if (scale == "one_to_one")
    return {(static_cast<std::int32_t>(w) - static_cast<std::int32_t>(pw)) / 2,
            (static_cast<std::int32_t>(h) - static_cast<std::int32_t>(ph)) / 2, pw, ph};
  // fit: the larger side that keeps the proportions.
  std::uint64_t dw = w, dh = std::uint64_t{ph} * w / pw;
  // A 1920x1080 picture in a 1000x500 window first gets dh = 562, which is too tall, so the height
  // becomes 500, the width 888 and the left margin 56.
  if (dh > h) {
    dh = h;
    dw = std::uint64_t{pw} * h / ph;
  }
  // Integer division can round a very thin side to zero: 4000x1 in 100x100 gives dh = 0.
  dw = std::max<std::uint64_t>(dw, 1);
  dh = std::max<std::uint64_t>(dh, 1);
  return {static_cast<std::int32_t>((w - dw) / 2), static_cast<std::int32_t>((h - dh) / 2),
          static_cast<std::uint32_t>(dw), static_cast<std::uint32_t>(dh)};
}

void draw_rgb(std::span<const std::uint8_t> rgb, std::uint32_t pw, std::uint32_t ph,
              std::string_view scale, std::uint32_t w, std::uint32_t h,
              std::vector<std::uint8_t>& out) {
  out.assign(std::size_t{w} * h * 4, 0);
  // The buffer is already sized and zeroed here, so a short picture still leaves a full black
  // frame.
  if (rgb.size() < std::size_t{pw} * ph * 3) return;
  const PlacedPicture p = place_picture(pw, ph, scale, w, h);
  if (p.width == 0 || p.height == 0) return;
  // With "one_to_one" a larger picture starts at a negative offset: 1920 columns in a 1000-wide
  // window give x = -460, and drawing begins at source column 460.
  const std::int32_t x0 = std::max(p.x, 0), y0 = std::max(p.y, 0);
  const std::int32_t x1 = std::min<std::int64_t>(p.x + static_cast<std::int64_t>(p.width), w);
  const std::int32_t y1 = std::min<std::int64_t>(p.y + static_cast<std::int64_t>(p.height), h);
  if (x0 >= x1 || y0 >= y1) return;
  // The source column of every window column, once.
  std::vector<std::uint32_t> sx(static_cast<std::size_t>(x1 - x0));
  for (std::int32_t x = x0; x < x1; ++x)
    sx[static_cast<std::size_t>(x - x0)] =
        static_cast<std::uint32_t>(std::uint64_t(x - p.x) * pw / p.width);
  for (std::int32_t y = y0; y < y1; ++y) {
    const auto sy = static_cast<std::uint32_t>(std::uint64_t(y - p.y) * ph / p.height);
    const std::uint8_t* src = rgb.data() + std::size_t{sy} * pw * 3;
    std::uint8_t* dst = out.data() + (std::size_t(y) * w + static_cast<std::size_t>(x0)) * 4;
    for (const auto c : sx) {
      const std::uint8_t* s = src + std::size_t{c} * 3;
      dst[0] = s[2];
      dst[1] = s[1];
      dst[2] = s[0];
      dst += 4;
    }
  }
}

}  // namespace zv::standin
