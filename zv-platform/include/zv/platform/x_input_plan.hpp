#pragma once
// What a batch of input records does on an X display, worked out without the display:
// pointer moves in root-window pixels, X button numbers, X key codes and the characters to
// type. The X input sender runs the actions this planner gives; the planner is pure, so the
// mapping (scan codes, wheel notches, surrogate pairs, absolute coordinates) is tested with
// tables.
//
// Key codes follow the evdev rules the X server uses: key code = evdev code + 8. Scan codes
// are those of the PC keyboard's set 1; an extended key (E0 prefix) has its own row.
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zv/platform/input_record.hpp"

namespace zv::platform {

struct XInputAction {
  enum class Kind : std::uint8_t {
    MoveTo,     // x, y: root-window pixels
    MoveBy,     // x, y: pixels relative to the pointer
    Button,     // code: X button number (1 left, 2 middle, 3 right, 4 to 7 wheel, 8, 9)
    Key,        // code: X key code
    Character,  // code: Unicode code point to type with whatever key carries it
  };
  Kind kind = Kind::MoveTo;
  bool down = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t code = 0;

  static XInputAction move_to(std::int32_t x, std::int32_t y) {
    return {Kind::MoveTo, false, x, y};
  }
  static XInputAction move_by(std::int32_t dx, std::int32_t dy) {
    return {Kind::MoveBy, false, dx, dy};
  }
  static XInputAction button(std::uint32_t n, bool down) { return {Kind::Button, down, 0, 0, n}; }
  static XInputAction key(std::uint32_t keycode, bool down) {
    return {Kind::Key, down, 0, 0, keycode};
  }
  static XInputAction character(std::uint32_t code_point, bool down) {
    return {Kind::Character, down, 0, 0, code_point};
  }
  bool operator==(const XInputAction&) const = default;
};

// The evdev code of a set-1 scan code, none for a scan code without a key.
std::optional<std::uint16_t> evdev_code_for_scancode(std::uint16_t scancode,
                                                     bool extended) noexcept;
// The evdev code of a virtual-key code the injector sends (only the Pause key).
std::optional<std::uint16_t> evdev_code_for_virtual_key(std::uint16_t vk) noexcept;
// The X key symbol of a Unicode code point: Latin-1 symbols are the code point itself, the
// control characters of text (backspace, tab, line ends, escape, delete) their keys, every
// other character 0x01000000 + the code point.
std::uint32_t keysym_for_code_point(std::uint32_t code_point) noexcept;

inline constexpr std::uint32_t kEvdevKeycodeOffset = 8;

// The X key codes that some scan code or virtual-key code reaches (so they are never spare).
const std::bitset<256>& keycodes_of_keys() noexcept;

// A key code the keyboard map leaves empty, as the X input sender lends it to characters.
struct SpareKey {
  std::uint32_t keycode = 0;
  std::uint32_t code_point = 0;   // the character mapped to it; 0: empty
  std::uint64_t last_use = 0;     // order of its last press (higher: more recent)
  std::uint32_t down = 0;         // presses not yet released
  std::uint64_t released_ns = 0;  // when its last press was released; 0: never pressed
};

// How long a lent key code keeps its character after its last release before it is lent
// to another one. A client looks a key event's symbol up in the keyboard map as it is when
// the client gets to the event, not as it was when the event was sent: a key code mapped
// anew while a client is still behind would type the new character (or none) in place of
// the old one.
inline constexpr std::uint64_t kSpareKeyHoldNs = 500'000'000;

// Which spare key code types `code_point` at `now_ns`: the one that carries it already;
// else the least recently used one that is not down and whose hold has passed. When every
// key code that is not down is still held, none is chosen and `retry_at_ns` says when the
// first hold ends. No key code at all when every one is down.
struct SpareChoice {
  std::optional<std::size_t> index;  // into the spare list
  bool remap = false;                // the key code must be mapped to the character first
  std::uint64_t retry_at_ns = 0;     // with no index: when to ask again (0: never)
};
SpareChoice choose_spare(std::span<const SpareKey> spares, std::uint32_t code_point,
                         std::uint64_t now_ns, std::uint64_t hold_ns = kSpareKeyHoldNs) noexcept;

class XInputPlanner {
 public:
  // The size of the root window, which the absolute coordinates (0 to 65535) span.
  void set_screen(std::uint32_t width, std::uint32_t height) noexcept;

  // Appends the actions of `records` to `out`. Records that name no key or button the
  // display has (an unknown scan code, a lone surrogate) give no action.
  void plan(std::span<const InputRecord> records, std::vector<XInputAction>& out);

  // Root-window pixel of a normalised absolute coordinate over an extent of `size` pixels:
  // the exact inverse of the injector's normalisation (v · 65535 / max(size − 1, 1),
  // truncated), so a pixel the injector aimed at is the pixel reached.
  static std::int32_t pixel_for_normalised(std::uint32_t normalised, std::uint32_t size) noexcept;

 private:
  void plan_mouse(const MouseInput& mi, std::vector<XInputAction>& out);
  void plan_keyboard(const KeyboardInput& ki, std::vector<XInputAction>& out);
  void key(std::uint16_t evdev, bool down, std::vector<XInputAction>& out);
  void wheel(std::int32_t& rest, std::int32_t delta, std::uint32_t positive_button,
             std::uint32_t negative_button, std::vector<XInputAction>& out);

  std::uint32_t width_ = 1;
  std::uint32_t height_ = 1;
  std::int32_t wheel_rest_v_ = 0;  // wheel units short of a notch, carried to the next event
  std::int32_t wheel_rest_h_ = 0;
  std::uint16_t high_surrogate_ = 0;
  std::bitset<256> keys_down_;  // key codes this planner pressed and has not released
};

}  // namespace zv::platform
