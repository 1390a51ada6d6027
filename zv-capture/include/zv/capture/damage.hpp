#pragma once
// Which parts of a captured frame changed.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "zv/capture/clock.hpp"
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

// When the damage reported so far counts as a whole frame. A program draws a frame as a burst
// of operations, each reported as its own damage within a fraction of a millisecond of the
// next, frames a frame interval apart: the burst is read once it has been quiet `kQuietNs`, or
// `kLongestNs` after it began, so that a half-drawn frame is not taken as a frame of its own.
class DamageSettle {
 public:
  static constexpr MonoNs kQuietNs = 300'000;
  static constexpr MonoNs kLongestNs = 2'000'000;

  // Damage seen at `now`.
  void damage(MonoNs now) {
    if (!due_) start_ = now;
    last_ = now;
    due_ = true;
  }
  // Some damage waits to be read.
  bool due() const { return due_; }
  // When the waiting damage is settled (meaningful while `due`).
  MonoNs settled_at() const { return std::min(last_ + kQuietNs, start_ + kLongestNs); }
  bool settled(MonoNs now) const { return due_ && now >= settled_at(); }
  // The damage was read.
  void taken() { due_ = false; }

 private:
  bool due_ = false;
  MonoNs start_ = 0, last_ = 0;
};

}  // namespace zv::capture
