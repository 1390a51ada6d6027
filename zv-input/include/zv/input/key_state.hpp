#pragma once
// The keys and mouse buttons an injector holds down, and its modifier word: one bit per
// modifier key it holds, in the same layout as the viewer's modifier state.
//
//   bit  value  key                 scan code  extended
//   0    1      left Shift          0x2A       no
//   1    2      right Shift         0x36       no
//   2    4      left Ctrl           0x1D       no
//   3    8      right Ctrl          0x1D       yes
//   4    16     left Alt            0x38       no
//   5    32     right Alt           0x38       yes
//   6    64     left Windows key    0x5B       yes
//   7    128    right Windows key   0x5C       yes
//
// A key with one of these scan codes but the other extended flag is an ordinary key.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zv::input {

struct HeldKey {
  std::uint16_t scancode = 0;
  bool extended = false;
  auto operator<=>(const HeldKey&) const = default;
};

struct ModifierKey {
  std::uint8_t bit;
  HeldKey key;
};
inline constexpr std::array<ModifierKey, 8> kModifierKeys{{
    {0, {0x2A, false}},
    {1, {0x36, false}},
    {2, {0x1D, false}},
    {3, {0x1D, true}},
    {4, {0x38, false}},
    {5, {0x38, true}},
    {6, {0x5B, true}},
    {7, {0x5C, true}},
}};

// The modifier bit of a key, none for an ordinary key.
std::optional<std::uint8_t> modifier_bit(HeldKey key) noexcept;

struct KeyState {
  std::vector<HeldKey> held_keys;  // a small set: few keys are held at once
  std::uint8_t held_buttons = 0;   // bit b − 1 for button b (1 to 5)
  std::uint8_t modifiers = 0;

  KeyState() { held_keys.reserve(16); }
  bool holds(HeldKey key) const noexcept;
  bool holds_anything() const noexcept { return !held_keys.empty() || held_buttons != 0; }
};

// Records a press (sets the modifier bit, adds the key) or a release (clears the bit, removes
// the key; a key not held is ignored) and returns the modifier word.
std::uint8_t update_held_key(KeyState& state, std::uint16_t scancode, bool extended, bool down);
void update_held_button(KeyState& state, std::uint8_t button, bool down);

// One release that letting go of everything held produces.
struct HeldRelease {
  enum class Kind : std::uint8_t { Key, Button };
  Kind kind;
  HeldKey key;              // Key
  std::uint8_t button = 0;  // Button
  bool operator==(const HeldRelease&) const = default;
};

// Empties the state: key releases ascending by scan code then extended flag (not extended
// first), then button releases ascending.
std::vector<HeldRelease> take_held_releases(KeyState& state);

}  // namespace zv::input
