#pragma once
// Which parts of a captured frame changed.
#include <cstdint>
#include <span>
#include <vector>

#include "zv/capture/events.hpp"

namespace zv::capture {

struct Damage {
  std::vector<MoveRect> moves;
  std::vector<DirtyRect> dirty;
  bool full_damage = false;
};

// The rectangles clipped to a width × height image. The result is full damage (one dirty
// rectangle over the whole image, no moves) when `full` is set, when there are more than
// `max_damage_rects` rectangles in all, or when nothing survives the clipping; a move whose
// destination corner equals its source corner moves nothing and is dropped.
Damage compute_damage(std::span<const MoveRect> moves, std::span<const DirtyRect> dirty,
                      std::uint32_t width, std::uint32_t height, bool full,
                      std::uint64_t max_damage_rects);

}  // namespace zv::capture
