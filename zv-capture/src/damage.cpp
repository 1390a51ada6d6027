/*
 * Turns move and dirty rectangles into a Damage clipped to the picture. It falls back to one
 * whole-picture rectangle when asked to, when the lists are too long, or when nothing survives
 * clipping. The result therefore holds at least one rectangle.
 */
#include "zv/capture/damage.hpp"

#include <algorithm>

namespace zv::capture {
namespace {

struct Clipped {
  std::int64_t x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
};

// Sums are 64-bit so x + w cannot wrap: x = -10 with w = 30 gives 0 to 20.
Clipped clip(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t width,
             std::uint32_t height) {
  return {std::max<std::int64_t>(x, 0), std::max<std::int64_t>(y, 0),
          std::min<std::int64_t>(std::int64_t{x} + w, width),
          std::min<std::int64_t>(std::int64_t{y} + h, height)};
}

Damage full_damage(std::uint32_t width, std::uint32_t height) {
  Damage d;
  d.dirty.push_back({0, 0, width, height});
  d.full_damage = true;
  return d;
}

}  // namespace

Damage compute_damage(std::span<const MoveRect> moves, std::span<const DirtyRect> dirty,
                      std::uint32_t width, std::uint32_t height, bool full,
                      std::uint64_t max_damage_rects) {
  // Rectangles are counted before clipping, so those off the picture use up the limit too.
  if (full || std::uint64_t{moves.size()} + dirty.size() > max_damage_rects)
    return full_damage(width, height);
  Damage d;
  for (const MoveRect& m : moves) {
    const Clipped c = clip(m.x, m.y, m.width, m.height, width, height);
    // A move onto its own place changes no pixels.
    if (c.empty() || (m.x == m.src_x && m.y == m.src_y)) continue;
    // The source shifts by what clipping cut off: x = -10 with src_x = 50 becomes 0 and 60.
    d.moves.push_back({static_cast<std::int32_t>(c.x0), static_cast<std::int32_t>(c.y0),
                       static_cast<std::uint32_t>(c.x1 - c.x0),
                       static_cast<std::uint32_t>(c.y1 - c.y0),
                       static_cast<std::int32_t>(m.src_x + (c.x0 - m.x)),
                       static_cast<std::int32_t>(m.src_y + (c.y0 - m.y))});
  }
  for (const DirtyRect& r : dirty) {
    const Clipped c = clip(r.x, r.y, r.width, r.height, width, height);
    if (c.empty()) continue;
    d.dirty.push_back({static_cast<std::int32_t>(c.x0), static_cast<std::int32_t>(c.y0),
                       static_cast<std::uint32_t>(c.x1 - c.x0),
                       static_cast<std::uint32_t>(c.y1 - c.y0)});
  }
  if (d.moves.empty() && d.dirty.empty()) return full_damage(width, height);
  return d;
}

}  // namespace zv::capture
