#pragma once
// Protocol-buffer writing for the few messages the client sends.

#include <cstdint>
#include <span>
#include <vector>

namespace zv::rendezvous::wire {

inline void varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void number(std::vector<std::uint8_t>& out, std::uint32_t field, std::uint64_t v) {
  if (v == 0) return;
  varint(out, std::uint64_t{field} << 3);
  varint(out, v);
}
inline void bytes(std::vector<std::uint8_t>& out, std::uint32_t field,
                  std::span<const std::uint8_t> b, bool even_empty = false) {
  if (b.empty() && !even_empty) return;
  varint(out, (std::uint64_t{field} << 3) | 2);
  varint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace zv::rendezvous::wire
