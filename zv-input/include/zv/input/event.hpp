#pragma once
// The viewer's input events as the injector takes them, and the batch of one input tick
// that travels through the injection channel.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zv::input {

// Absolute pointer position as a fraction of the target display in 16.16 fixed point
// (65536 = the full width or height); `display_id` 0 is the captured display.
struct MoveAbs {
  std::int32_t x_norm = 0;
  std::int32_t y_norm = 0;
  std::uint8_t display_id = 0;
  std::uint8_t flags = 0;  // bits 0 and 1, carried unchanged
  bool operator==(const MoveAbs&) const = default;
};

// Relative motion in pixels, 16.16 fixed point.
struct MoveRel {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint16_t accum_count = 0;
  std::uint8_t flags = 0;  // bits 0 and 1, carried unchanged
  bool operator==(const MoveRel&) const = default;
};

// Press or release of mouse button 1 left, 2 right, 3 middle, 4 and 5 the extra buttons.
struct Button {
  bool down = false;
  std::uint8_t button = 0;
  bool operator==(const Button&) const = default;
};

// Wheel rotation in wheel units (120 per notch).
struct Wheel {
  std::int16_t dv = 0;
  std::int16_t dh = 0;
  std::uint8_t flags = 0;  // bits 0 and 1, carried unchanged
  bool operator==(const Wheel&) const = default;
};

// A key by its set-1 scan code; the low byte of `modifier_state` is the viewer's modifier
// word (see key_state.hpp).
struct Key {
  std::uint16_t scancode = 0;
  std::uint16_t modifier_state = 0;
  bool down = false;
  bool extended = false;
  bool pause = false;  // the Pause key (0x45 with this marker)
  bool flag3 = false;  // carried unchanged
  bool operator==(const Key&) const = default;
};

// Characters typed as Unicode input.
struct Text {
  std::string text;  // UTF-8
  std::uint16_t modifier_state = 0;
  std::uint8_t flags = 0;  // bits 0 and 1, carried unchanged
  bool operator==(const Text&) const = default;
};

// Variant order is part of the vocabulary (the statistics count by it).
using InjectEvent = std::variant<MoveAbs, MoveRel, Button, Wheel, Key, Text>;

// The events of one input tick, in the order the viewer produced them.
struct InputBatch {
  std::vector<InjectEvent> events;
  std::uint64_t arrival_ns = 0;   // when the tick was received, on the process clock
  std::uint32_t t_client_us = 0;  // the viewer's tick time, carried through
};

}  // namespace zv::input
