/*
 * Answers questions about key state and key mapping through Xlib, opening a fresh connection for
 * each call and closing it before returning, so the answer comes from the server and not from the
 * injector under test.
 */
#include "x11_keyboard_state.hpp"

#include <X11/Xlib.h>

namespace zv::platform::x11::testing {

bool key_down(const std::string& display, int keycode) {
  ::Display* d = XOpenDisplay(display.c_str());
  // An unreachable display reads the same as a key that is up.
  if (d == nullptr) return false;
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  // One bit per key code: code 50 is bit 2 of byte 6.
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

std::vector<std::uint32_t> symbols_of(const std::string& display, int keycode) {
  std::vector<std::uint32_t> out;
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  int per = 0;
  KeySym* s = XGetKeyboardMapping(d, static_cast<KeyCode>(keycode), 1, &per);
  for (int j = 0; s != nullptr && j < per; ++j) out.push_back(static_cast<std::uint32_t>(s[j]));
  if (s != nullptr) XFree(s);
  XCloseDisplay(d);
  return out;
}

std::vector<int> keycodes_with_symbol(const std::string& display, std::uint32_t keysym) {
  std::vector<int> out;
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  KeySym* s = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  // The table holds `per` symbols for each key code, starting at `min`, so each step lands on a
  // code's first symbol.
  for (int kc = min; s != nullptr && per > 0 && kc <= max; ++kc)
    if (s[(kc - min) * per] == keysym) out.push_back(kc);
  if (s != nullptr) XFree(s);
  XCloseDisplay(d);
  return out;
}

}  // namespace zv::platform::x11::testing
