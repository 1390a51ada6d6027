#pragma once
// Work that follows each stored frame on the capture thread: an encoder that reads frames
// through the CPU hands the pool a follower, which derives its own input from every frame
// right after the frame is stored (the software encoder converts it to its planes there), so
// that this work overlaps the encoding of the frame before and the encoder finds its input
// ready when the frame reaches it.
//
//   pool->set_follower(follower);   // the encoder stage, once
//   pool->set_following(true);      // the capture loop, while a session streams
//   pool->follow(token, frame);     // the capture thread, after storing a frame
#include <cstdint>
#include <span>

#include "zv/capture/events.hpp"
#include "zv/capture/frame.hpp"

namespace zv::capture {

// A frame just stored into the pool: its slot and token, the slot's texture (written by the
// capture thread only), its sequence, and what changed since the frame before it.
struct StoredFrame {
  std::uint32_t slot = 0;
  std::uint64_t token = 0;
  const FrameTexture* texture = nullptr;
  std::uint32_t sequence = 0;
  std::span<const DirtyRect> dirty;
  std::span<const MoveRect> moves;
  bool full_damage = false;  // everything changed, or what changed is not known
};

class FrameFollower {
 public:
  virtual ~FrameFollower() = default;
  // On the capture thread, after the frame was stored and before it is handed on.
  virtual void stored(const StoredFrame& frame) = 0;
  // The pool was emptied (a new size, a recovery, another display): nothing derived from its
  // frames so far is of use.
  virtual void emptied() = 0;
};

}  // namespace zv::capture
