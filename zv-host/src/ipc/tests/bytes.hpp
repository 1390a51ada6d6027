#pragma once
// Byte strings for the channel's tests: hexadecimal text ("c0 86 f0"), frames, and the
// bytes of a shared buffer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zv/base/shared_bytes.hpp"

namespace zv::host::ipc::test {

inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char ch : text) {
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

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
