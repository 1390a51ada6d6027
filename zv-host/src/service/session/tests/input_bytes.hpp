#pragma once
// Input-stream bytes for the tests: ticks as the viewer writes them, and hand-made messages
// that break the stream's rules.

#include <cstdint>
#include <string>
#include <vector>

#include "zv/input/event.hpp"
#include "zv/input/input_records.hpp"
#include "zv/proto/hotpath/messages.hpp"

namespace zv::host::service::testing {

using Bytes = std::vector<std::uint8_t>;

inline input::InjectEvent move_to(std::int32_t x, std::int32_t y) {
  return input::MoveAbs{x, y, 0, 0};
}
inline input::InjectEvent click(bool down = true) {
  return input::Button{down, 1};
}
inline input::InjectEvent key(std::uint16_t scancode = 0x1E) {
  return input::Key{scancode, 0, true, false, false, false};
}

// The messages of the events, then their tick end.
inline Bytes tick(const std::vector<input::InjectEvent>& events, std::uint32_t t_client_us = 0) {
  return input::encode_input_batch(events, t_client_us, 0);
}
// A tick end that declares `count` events.
inline Bytes tick_end(std::uint16_t count, std::uint32_t t_client_us = 0) {
  return {8,
          0,
          static_cast<std::uint8_t>(count),
          static_cast<std::uint8_t>(count >> 8),
          static_cast<std::uint8_t>(t_client_us),
          static_cast<std::uint8_t>(t_client_us >> 8),
          static_cast<std::uint8_t>(t_client_us >> 16),
          static_cast<std::uint8_t>(t_client_us >> 24)};
}
// One KeyUnicode message of exactly `total` bytes (7 bytes of header, the rest text).
inline Bytes key_text_of_size(std::size_t total) {
  const std::string text(total - 7, 'a');
  return *proto::encode_key_unicode(
      0, 0, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}
// The header of a control envelope that declares a body of `body` bytes.
inline Bytes envelope_head(std::uint32_t body) {
  return {0xC0,
          1,
          0,
          static_cast<std::uint8_t>(body),
          static_cast<std::uint8_t>(body >> 8),
          static_cast<std::uint8_t>(body >> 16),
          static_cast<std::uint8_t>(body >> 24)};
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zv::host::service::testing
