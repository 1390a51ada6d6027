#pragma once
// The plain text form of a display mode: width x height @ refresh rate, without blanks.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace zv::capture {

inline std::string mode_text(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz) {
  return fmt::format("{}x{}@{}", width, height, refresh_hz);
}

}  // namespace zv::capture
