#pragma once
// The software encoder's input prepared on the capture thread. Attached to the capture pool
// as its follower, it converts every frame the pool stores (while a session streams) into an
// I420 picture of its own, one per pool slot, before the frame is handed on; the encoder then
// takes the picture of the frame it encodes in exchange for the one it held, so that neither a
// conversion nor a copy is left on the encode thread, and the conversion of the next frame
// runs while the current one is encoded.
//
// A slot's picture is brought from the frame it holds to the new one by converting only what
// changed in the frames in between (the areas of each frame's damage, widened to whole 2 x 2
// chroma blocks), or the whole picture when that is not known or is most of it. Either way the
// bytes are those of converting the whole frame.
//
//   auto follower = std::make_shared<I420Follower>(1920, 1080, best_csc_path());
//   pool->set_follower(follower);
//   ... encode thread:
//   if (follower->take(token, picture, tag)) { /* `picture` is frame `token`'s, converted */ }
#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "zv/capture/follower.hpp"
#include "zv/capture/texture_pool.hpp"
#include "zv/codec/csc.hpp"

namespace zv::codec {

// Which frame a picture holds: the capture sequence within one life of the pool (`epoch`
// grows each time the pool is emptied); sequence 0 holds nothing known.
struct FollowTag {
  std::uint64_t epoch = 0;
  std::uint32_t sequence = 0;
  bool operator==(const FollowTag&) const = default;
};

class I420Follower final : public capture::FrameFollower {
 public:
  // Pictures of `width` x `height` (both even: the encoder's size; larger frames are cropped
  // to their top-left part, smaller ones are not converted).
  I420Follower(std::uint32_t width, std::uint32_t height, CscPath path = best_csc_path());

  void stored(const capture::StoredFrame& frame) override;
  void emptied() override;

  // The picture converted from the frame stored under `token`, swapped with `held` (the
  // encoder's picture, which frame `held_tag` names; the slot goes on from it): true when the
  // follower had it. The tag then names the taken picture.
  bool take(std::uint64_t token, I420Buffer& held, FollowTag& held_tag);
  // The tag of a picture the encoder converted itself from frame `sequence` of the pool now.
  FollowTag tag_of(std::uint32_t sequence) const;

  struct Counters {
    std::uint64_t whole = 0;    // frames converted whole
    std::uint64_t partial = 0;  // frames converted in their changed areas only
    std::uint64_t skipped = 0;  // frames smaller than the pictures
    std::uint64_t taken = 0;    // pictures the encoder took
    std::uint64_t pixels = 0;   // pixels converted
  };
  Counters counters() const;

  // How many frames of damage are kept to bring a slot's picture up to date.
  static constexpr std::size_t kHistory = 16;

 private:
  struct Entry {
    I420Buffer picture;
    FollowTag tag;
    std::uint64_t token = 0;  // the slot's frame, while `picture` is that frame's
    bool busy = false;        // being converted on the capture thread
  };
  struct Damage {
    std::uint32_t sequence = 0;
    bool full = false;
    std::vector<capture::DirtyRect> rects;  // clipped and widened to whole chroma blocks
  };

  // The areas to convert to bring a picture of frame `from` to frame `to`; false: the whole.
  bool changed_between(const FollowTag& from, std::uint32_t to,
                       std::vector<capture::DirtyRect>& out) const;
  void widen_into(const capture::DirtyRect& r, std::vector<capture::DirtyRect>& out) const;

  const std::uint32_t width_, height_;
  const CscPath path_;
  mutable std::mutex mu_;
  std::array<Entry, capture::TexturePool::kCapacity> entries_;
  std::deque<Damage> history_;  // oldest first, consecutive sequences
  std::uint64_t epoch_ = 1;
  Counters counters_;
};

}  // namespace zv::codec
