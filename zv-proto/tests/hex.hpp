#pragma once
// Byte strings written as hexadecimal text in tests ("0A 01 02").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zv/testing/hex.hpp"

namespace zv::proto::test {

using zv::testing::hex;

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) s += ' ';
    s += fmt::format("{:02X}", bytes[i]);
  }
  return s;
}

}  // namespace zv::proto::test
