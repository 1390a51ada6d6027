/*
 * Keeps a ring of kCapacity textures that successive frames overwrite in turn. store() fills the
 * next slot and returns a token; resolve() gives the texture back only while that slot still holds
 * the same frame. A change of description or empty() drops the textures, and an attached follower
 * is told about both.
 */
#include "zv/capture/texture_pool.hpp"

namespace zv::capture {

// Both callbacks run with mu_ held, so they must not call the pool's locking methods.
std::expected<std::uint64_t, CaptureError> TexturePool::store(const TextureDesc& desc,
                                                              const Create& create,
                                                              const Copy& copy) {
  std::unique_lock lock(mu_);
  if (!desc_ || *desc_ != desc) {
    const bool had = desc_.has_value();
    for (Slot& s : slots_) s = Slot{};
    desc_ = desc;
    next_ = 0;
    if (had && follower_) {
      const auto f = follower_;
      // The follower is called without the lock so that it may use the pool; f keeps it alive
      // meanwhile.
      lock.unlock();
      f->emptied();
      lock.lock();
    }
  }
  const std::uint32_t slot = next_;
  Slot& s = slots_[slot];
  s.token = 0;  // whatever happens below, the slot no longer holds the frame it had
  bool fresh = false;
  if (!s.texture) {
    auto t = create(slot, desc);
    if (!t) return std::unexpected(std::move(t.error()));
    if (!*t) {
      return std::unexpected(
          CaptureError::os("CreateTexture2D", 0, "CreateTexture2D вернул успех без текстуры"));
    }
    s.texture = std::move(*t);
    fresh = true;
  }
  // On failure next_ stays put, so the next store retries this slot with the texture it already
  // has.
  if (auto ok = copy(slot, *s.texture, fresh); !ok) return std::unexpected(std::move(ok.error()));
  ++copies_;
  // The remainder by kCapacity gives back the slot, and the growing count makes tokens distinct.
  // With a capacity of 3, slot 1 on the fifth copy gets 1 + 5 * 3 = 16.
  s.token = slot + copies_ * kCapacity;
  next_ = (slot + 1) % kCapacity;
  return s.token;
}

TextureRef TexturePool::resolve(std::uint64_t token) {
  std::lock_guard lock(mu_);
  const Slot& s = slots_[token % kCapacity];
  if (s.token != token) {
    ++stale_lookups_;
    return nullptr;
  }
  return s.texture;
}

// copies_ is deliberately left running, so tokens issued earlier cannot match frames stored
// afterwards.
void TexturePool::empty() {
  std::shared_ptr<FrameFollower> f;
  {
    std::lock_guard lock(mu_);
    for (Slot& s : slots_) s = Slot{};
    desc_.reset();
    next_ = 0;
    f = follower_;
  }
  if (f) f->emptied();
}

void TexturePool::set_follower(std::shared_ptr<FrameFollower> follower) {
  std::lock_guard lock(mu_);
  follower_ = std::move(follower);
}

std::shared_ptr<FrameFollower> TexturePool::follower() const {
  std::lock_guard lock(mu_);
  return follower_;
}

void TexturePool::follow(std::uint64_t token, std::uint32_t sequence,
                         std::span<const DirtyRect> dirty, std::span<const MoveRect> moves,
                         bool full_damage) {
  if (!following()) return;
  std::shared_ptr<FrameFollower> f;
  TextureRef texture;
  {
    std::lock_guard lock(mu_);
    const Slot& s = slots_[token % kCapacity];
    // A frame already overwritten or dropped is skipped silently and is not counted as a stale
    // lookup.
    if (!follower_ || s.token != token || !s.texture) return;
    f = follower_;
    texture = s.texture;
  }
  // Only the capture thread writes the pool's textures, and it is the one calling.
  f->stored({static_cast<std::uint32_t>(token % kCapacity), token, texture.get(), sequence, dirty,
             moves, full_damage});
}

std::uint32_t TexturePool::next_slot() const {
  std::lock_guard lock(mu_);
  return next_;
}

TextureRef TexturePool::texture(std::uint32_t slot) const {
  std::lock_guard lock(mu_);
  return slot < kCapacity ? slots_[slot].texture : nullptr;
}

std::optional<TextureDesc> TexturePool::desc() const {
  std::lock_guard lock(mu_);
  return desc_;
}

std::uint64_t TexturePool::copies() const {
  std::lock_guard lock(mu_);
  return copies_;
}

std::uint64_t TexturePool::stale_lookups() const {
  std::lock_guard lock(mu_);
  return stale_lookups_;
}

}  // namespace zv::capture
