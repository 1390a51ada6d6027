#pragma once
// Little-endian wire integers stored as bytes. Records built only from these (and
// single bytes) have alignment 1 and no padding, so their layout is exactly their wire
// layout and they are filled from received bytes with one memcpy.

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

namespace zv::proto {

template <std::integral T>
class Le {
 public:
  using value_type = T;
  constexpr Le() = default;
  constexpr explicit Le(T v) noexcept { set(v); }

  constexpr T get() const noexcept {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v = static_cast<U>(v | (static_cast<U>(bytes_[i]) << (8 * i)));
    return static_cast<T>(v);
  }
  constexpr void set(T value) noexcept {
    using U = std::make_unsigned_t<T>;
    const U v = static_cast<U>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) bytes_[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  constexpr operator T() const noexcept { return get(); }
  constexpr const std::array<std::uint8_t, sizeof(T)>& bytes() const noexcept { return bytes_; }

 private:
  std::array<std::uint8_t, sizeof(T)> bytes_{};
};

using U16Le = Le<std::uint16_t>;
using U32Le = Le<std::uint32_t>;
using U64Le = Le<std::uint64_t>;
using I16Le = Le<std::int16_t>;
using I32Le = Le<std::int32_t>;

static_assert(sizeof(U16Le) == 2 && alignof(U16Le) == 1);
static_assert(sizeof(U32Le) == 4 && alignof(U32Le) == 1);
static_assert(sizeof(U64Le) == 8 && alignof(U64Le) == 1);
static_assert(sizeof(I16Le) == 2 && alignof(I16Le) == 1);
static_assert(sizeof(I32Le) == 4 && alignof(I32Le) == 1);
static_assert(std::is_trivially_copyable_v<U64Le>);

// Reads native integers from unaligned little-endian bytes.
inline std::uint16_t load_u16le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_u64le(const std::uint8_t* p) noexcept {
  return static_cast<std::uint64_t>(load_u32le(p)) |
         (static_cast<std::uint64_t>(load_u32le(p + 4)) << 32);
}
inline void store_u16le(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32le(std::uint8_t* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64le(std::uint8_t* p, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A borrowed view of a fixed-layout record inside a received buffer. The record is
// read with memcpy on access, so neither the buffer's alignment nor its type matter.
template <class R>
class RecordView {
  static_assert(alignof(R) == 1 && std::is_trivially_copyable_v<R>, "wire records are byte images");

 public:
  using record_type = R;
  explicit RecordView(std::span<const std::uint8_t, sizeof(R)> bytes) noexcept : p_(bytes.data()) {}

  R get() const noexcept {
    R r;
    std::memcpy(&r, p_, sizeof r);
    return r;
  }
  R operator*() const noexcept { return get(); }
  std::span<const std::uint8_t, sizeof(R)> bytes() const noexcept {
    return std::span<const std::uint8_t, sizeof(R)>(p_, sizeof(R));
  }

 private:
  const std::uint8_t* p_;
};

// The bytes of a record as it goes on the wire.
template <class R>
std::array<std::uint8_t, sizeof(R)> to_bytes(const R& r) noexcept {
  static_assert(alignof(R) == 1 && std::is_trivially_copyable_v<R>);
  return std::bit_cast<std::array<std::uint8_t, sizeof(R)>>(r);
}

}  // namespace zv::proto
