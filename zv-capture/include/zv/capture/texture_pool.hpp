#pragma once
// Three textures that captured frames are copied into, and the tokens by which the encoder
// stage finds a frame's texture; and the work that follows each stored frame (follower.hpp).
//
// Each stored frame gets token = slot + copies × 3, `copies` counting every frame stored since
// the pool was made: tokens are never handed out twice, token mod 3 is the slot, the first
// token is 3. A token whose slot has been overwritten since (three frames later, or after the
// pool was emptied) is stale and resolves to nothing.
//
//   // capture thread
//   auto token = pool.store(desc, create, [&](std::uint32_t slot, FrameTexture& t, bool fresh) {
//     ... write the frame's pixels into t under the device lock ...
//   });
//   // encoder stage
//   if (TextureRef t = pool.resolve(token)) { DeviceLock l = lock_device(dev); map_for_read(*t); }
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "zv/capture/capture_error.hpp"
#include "zv/capture/follower.hpp"
#include "zv/capture/frame.hpp"

namespace zv::capture {

struct TextureDesc {
  std::uint32_t width = 0, height = 0;
  PixelFormat format = PixelFormat::Bgra8;
  bool operator==(const TextureDesc&) const = default;
};

class TexturePool {
 public:
  static constexpr std::uint32_t kCapacity = 3;

  // Makes the texture of a slot that has none.
  using Create = std::function<std::expected<TextureRef, CaptureError>(std::uint32_t slot,
                                                                       const TextureDesc&)>;
  // Writes the frame into the slot's texture; `fresh` when the texture was just created.
  using Copy = std::function<std::expected<void, CaptureError>(std::uint32_t slot, FrameTexture&,
                                                               bool fresh)>;

  // Stores a frame under the pool's lock: a description other than the pool's empties the
  // pool first; the slot's texture is created when missing; then `copy` fills it. Returns the
  // new token. When creating or copying fails, the slot holds no frame afterwards (its old
  // token is stale) and the error is returned.
  std::expected<std::uint64_t, CaptureError> store(const TextureDesc& desc, const Create& create,
                                                   const Copy& copy);

  // The texture holding the frame of `token`, or nothing when the slot has moved on (counted in
  // `stale_lookups`) or is empty.
  TextureRef resolve(std::uint64_t token);

  // Releases every texture and forgets the description; tokens handed out so far go stale.
  // The follower hears of it.
  void empty();

  // The work that follows each stored frame (none: nothing follows), and whether it runs now.
  void set_follower(std::shared_ptr<FrameFollower> follower);
  std::shared_ptr<FrameFollower> follower() const;
  void set_following(bool on) { following_.store(on, std::memory_order_relaxed); }
  bool following() const { return following_.load(std::memory_order_relaxed); }
  // The capture thread, right after storing the frame of `token`: runs the follower on it
  // while following is on and the token is still the slot's (outside the pool's lock).
  void follow(std::uint64_t token, std::uint32_t sequence, std::span<const DirtyRect> dirty,
              std::span<const MoveRect> moves, bool full_damage);

  // The slot that the next frame goes into, and the texture of a slot.
  std::uint32_t next_slot() const;
  TextureRef texture(std::uint32_t slot) const;
  std::optional<TextureDesc> desc() const;
  std::uint64_t copies() const;
  std::uint64_t stale_lookups() const;

 private:
  struct Slot {
    TextureRef texture;
    std::uint64_t token = 0;
  };
  mutable std::mutex mu_;
  std::shared_ptr<FrameFollower> follower_;
  std::atomic<bool> following_{false};
  std::array<Slot, kCapacity> slots_{};
  std::optional<TextureDesc> desc_;
  std::uint32_t next_ = 0;
  std::uint64_t copies_ = 0;
  std::uint64_t stale_lookups_ = 0;
};

}  // namespace zv::capture
