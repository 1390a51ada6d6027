#pragma once
// Lower-case hexadecimal, as the test vectors and b3sum print digests.

#include <cstdint>
#include <span>
#include <string>

inline std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
