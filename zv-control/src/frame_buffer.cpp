/*
 * Keeps text in one fixed heap block that never grows and is zeroed before release.
 */
#include "zv/control/frame_buffer.hpp"

#include <cstring>
#include <new>

#include "zv/control/wipe.hpp"

namespace zv::control {

FrameBuffer::FrameBuffer() : data_(static_cast<char*>(::operator new(kCapacity))) {}

FrameBuffer::~FrameBuffer() {
  detail::secure_zero(data_, size_);
  detail::secure_zero(data_, kCapacity);
  ::operator delete(data_);
}

bool FrameBuffer::append(std::string_view piece) noexcept {
  // Subtracting avoids a sum that could wrap; a piece that does not fit changes nothing.
  if (piece.size() > kCapacity - size_) return false;
  if (!piece.empty()) std::memcpy(data_ + size_, piece.data(), piece.size());
  size_ += piece.size();
  return true;
}

}  // namespace zv::control
