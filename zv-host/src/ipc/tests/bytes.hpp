#pragma once
// Byte strings for the channel's tests: hexadecimal text ("c0 86 f0"), frames, and the
// bytes of a shared buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zv/base/shared_bytes.hpp"

#include "zv/testing/hex.hpp"

namespace zv::host::ipc::test {

using zv::testing::hex;

inline std::vector<std::uint8_t> cat(std::vector<std::uint8_t> a,
                                     const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view t) {
  return {t.begin(), t.end()};
}

inline SharedBytes shared(std::vector<std::uint8_t> b) {
  return SharedBytes(std::move(b));
}

// A frame: 0xC0, the code, the payload length, the payload.
inline std::vector<std::uint8_t> frame(std::uint16_t code, const std::vector<std::uint8_t>& p) {
  std::vector<std::uint8_t> f{0xC0, static_cast<std::uint8_t>(code),
                              static_cast<std::uint8_t>(code >> 8)};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(p.size() >> (8 * i)));
  return cat(std::move(f), p);
}

inline std::string hex_of(const std::vector<std::uint8_t>& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

}  // namespace zv::host::ipc::test
