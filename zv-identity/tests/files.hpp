#pragma once
// Whole-file reads and writes for the tests, and bytes of a text.

#include <cstdint>

#include "zv/testing/files.hpp"

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

namespace zv::identity::testing {

using zv::testing::read_file;
using zv::testing::write_file;

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace zv::identity::testing
