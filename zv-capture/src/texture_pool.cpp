#include "zv/capture/texture_pool.hpp"

namespace zv::capture {

std::expected<std::uint64_t, CaptureError> TexturePool::store(const TextureDesc& desc,
                                                              const Create& create,
                                                              const Copy& copy) {
  std::lock_guard lock(mu_);
  if (!desc_ || *desc_ != desc) {
    for (Slot& s : slots_) s = Slot{};
    desc_ = desc;
    next_ = 0;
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
  if (auto ok = copy(slot, *s.texture, fresh); !ok) return std::unexpected(std::move(ok.error()));
  ++copies_;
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

void TexturePool::empty() {
  std::lock_guard lock(mu_);
  for (Slot& s : slots_) s = Slot{};
  desc_.reset();
  next_ = 0;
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
