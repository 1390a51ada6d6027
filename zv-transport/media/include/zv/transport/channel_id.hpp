#pragma once
// The channels of a session connection, one unsigned byte each.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace zv::transport {

enum class Channel : std::uint8_t {
  Input = 1,
  Control = 2,
  CursorPosition = 3,
  Audio = 4,
  Video = 5,
  CursorShape = 6,
  TileRefine = 7,
  Clipboard = 8,
  Files = 9,
  Repair = 10,
};

// The channel's name as texts and logs show it ("Video"); "?" for a number outside 1..10.
std::string_view channel_name(Channel channel);

}  // namespace zv::transport

template <>
struct fmt::formatter<zv::transport::Channel> : fmt::formatter<std::string_view> {
  auto format(zv::transport::Channel c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zv::transport::channel_name(c), ctx);
  }
};
