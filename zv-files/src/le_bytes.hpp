#pragma once
// Little-endian integers in byte buffers, as the file-job records and the resume state
// store them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::files::detail {

template <typename T>
inline void put_le(std::uint8_t* p, T v) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
template <typename T>
inline void append_le(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
template <typename T>
inline T get_le(const std::uint8_t* p) noexcept {
  T v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

}  // namespace zv::files::detail
