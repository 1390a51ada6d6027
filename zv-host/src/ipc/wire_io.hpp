#pragma once
// Little-endian writing and reading for the pipe payloads and the ring records.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::host::ipc::wire {

inline void put_u16(std::uint8_t* o, std::uint16_t v) noexcept {
  o[0] = static_cast<std::uint8_t>(v);
  o[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* o, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) o[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* o, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) o[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}
inline std::uint64_t get_u64(const std::uint8_t* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

// Appends to a growable buffer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    const auto n = grow(2);
    put_u16(out_.data() + n, v);
  }
  void u32(std::uint32_t v) {
    const auto n = grow(4);
    put_u32(out_.data() + n, v);
  }
  void u64(std::uint64_t v) {
    const auto n = grow(8);
    put_u64(out_.data() + n, v);
  }
  void zeros(std::size_t n) { out_.resize(out_.size() + n, 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view t) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(t.data());
    out_.insert(out_.end(), p, p + t.size());
  }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  std::size_t grow(std::size_t n) {
    const auto at = out_.size();
    out_.resize(at + n);
    return at;
  }
  std::vector<std::uint8_t>& out_;
};

inline std::string_view as_text(std::span<const std::uint8_t> b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace zv::host::ipc::wire
