#include "zv/input/key_state.hpp"

#include <algorithm>

namespace zv::input {

std::optional<std::uint8_t> modifier_bit(HeldKey key) noexcept {
  for (const ModifierKey& m : kModifierKeys) {
    if (m.key == key) return m.bit;
  }
  return std::nullopt;
}

bool KeyState::holds(HeldKey key) const noexcept {
  return std::find(held_keys.begin(), held_keys.end(), key) != held_keys.end();
}

std::uint8_t update_held_key(KeyState& state, std::uint16_t scancode, bool extended, bool down) {
  const HeldKey key{scancode, extended};
  const auto bit = modifier_bit(key);
  if (down) {
    if (bit) state.modifiers = static_cast<std::uint8_t>(state.modifiers | (1u << *bit));
    if (!state.holds(key)) state.held_keys.push_back(key);
  } else {
    if (bit) state.modifiers = static_cast<std::uint8_t>(state.modifiers & ~(1u << *bit));
    std::erase(state.held_keys, key);
  }
  return state.modifiers;
}

void update_held_button(KeyState& state, std::uint8_t button, bool down) {
  if (button < 1 || button > 5) return;
  const auto mask = static_cast<std::uint8_t>(1u << (button - 1));
  state.held_buttons = down ? static_cast<std::uint8_t>(state.held_buttons | mask)
                            : static_cast<std::uint8_t>(state.held_buttons & ~mask);
}

std::vector<HeldRelease> take_held_releases(KeyState& state) {
  std::vector<HeldKey> keys;
  keys.swap(state.held_keys);
  state.held_keys.reserve(16);
  std::sort(keys.begin(), keys.end());
  std::vector<HeldRelease> out;
  out.reserve(keys.size() + 5);
  for (const HeldKey k : keys) {
    update_held_key(state, k.scancode, k.extended, false);
    out.push_back({HeldRelease::Kind::Key, k});
  }
  for (std::uint8_t b = 1; b <= 5; ++b) {
    if (state.held_buttons & (1u << (b - 1))) out.push_back({HeldRelease::Kind::Button, {}, b});
  }
  state.held_buttons = 0;
  return out;
}

}  // namespace zv::input
