#pragma once
// The text buffer of one control message: one allocation of exactly 65536 bytes made when the
// buffer is created, which never grows or moves, so zeroing its whole capacity erases every
// byte it ever held (a PIN among them).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zv::control {

class FrameBuffer {
 public:
  static constexpr std::size_t kCapacity = 65536;

  FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  // Zeros the used bytes, then the whole capacity, and frees the memory.
  ~FrameBuffer();

  // Appends the whole piece; a piece that would take the content past 65536 bytes is refused
  // whole (false, nothing of it appended).
  bool append(std::string_view piece) noexcept;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  char* data_;
  std::size_t size_ = 0;
};

}  // namespace zv::control
