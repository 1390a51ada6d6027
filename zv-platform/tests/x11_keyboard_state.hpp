#pragma once
// What the X server says of its keyboard, read over a separate connection (Xlib stays out of
// the test files, whose names clash with its macros).
#include <cstdint>
#include <string>
#include <vector>

namespace zv::platform::x11::testing {

// Whether key code `keycode` is down.
bool key_down(const std::string& display, int keycode);
// The key codes whose first symbol is `keysym`.
std::vector<int> keycodes_with_symbol(const std::string& display, std::uint32_t keysym);
// The symbols of one key code.
std::vector<std::uint32_t> symbols_of(const std::string& display, int keycode);

}  // namespace zv::platform::x11::testing
