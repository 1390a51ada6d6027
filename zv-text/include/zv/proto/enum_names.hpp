#pragma once
// Names of small enumerations whose values count from 0 in declaration order: one table of
// names per enumeration, looked up by value.
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace zv::proto {

template <class E, std::size_t N>
requires std::is_enum_v<E>
constexpr std::string_view enum_name(E value,
                                     const std::array<std::string_view, N>& names) noexcept {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? names[i] : std::string_view("?");
}

}  // namespace zv::proto
