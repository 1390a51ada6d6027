#pragma once
// Memory that may hold a PIN or a control message: every allocation made through
// `ZeroingAllocator` is overwritten with zeros over its whole size before it is returned, so
// a string or buffer of these types frees only zeroed memory, whatever length it had used.
//
// `Json` is the parsed form of a control message: its strings, member names, arrays and
// object nodes all live in zeroing allocations.
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zv::control {

namespace detail {
// Zeros `size` bytes at `p` with writes the optimiser keeps.
void secure_zero(void* p, std::size_t size) noexcept;
}  // namespace detail

template <typename T>
struct ZeroingAllocator {
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    detail::secure_zero(p, n * sizeof(T));
    ::operator delete(static_cast<void*>(p));
  }
  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

// Text whose memory is zeroed when it is released (its whole capacity, not only its length).
using WipedString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;
// Bytes whose memory is zeroed when it is released.
using WipedBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// A parsed JSON value held entirely in zeroing allocations. Object members are ordered by
// the bytes of their names.
using Json = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t,
                                  std::uint64_t, double, ZeroingAllocator>;

// Zeros the text over its length, empties it and releases its memory (zeroed over its whole
// capacity by the allocator).
void wipe_string(WipedString& s) noexcept;

// Zeros the buffer over its used length, sets the length to 0 and releases it; the whole
// reserved capacity is zeroed before the memory is freed.
void wipe_and_free_bytes(WipedBytes& bytes) noexcept;
void wipe_and_free_bytes(WipedString& text) noexcept;

// Zeros, in place, every string of `value` at any depth, member names and string values
// alike, and takes every member out of its object as it goes: the value is left empty (a
// wiped object has no members, a wiped array no elements, a wiped string no characters).
void wipe_json_value(Json& value) noexcept;

inline std::string_view view_of(const WipedString& s) noexcept {
  return {s.data(), s.size()};
}

}  // namespace zv::control
