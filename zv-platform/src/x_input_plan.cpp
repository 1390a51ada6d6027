#include "zv/platform/x_input_plan.hpp"

#include <algorithm>
#include <array>

namespace zv::platform {

namespace {

// evdev codes (the kernel's input event codes) of the keys below 0x59, which equal their
// set-1 scan codes, except 0x54 (Alt + Print Screen).
constexpr std::uint16_t kSysRq = 99;
constexpr std::uint16_t kPause = 119;
constexpr std::uint16_t kNumLock = 69;

struct Row {
  std::uint16_t scancode;
  std::uint16_t evdev;
};

// Scan codes above the contiguous block, without the E0 prefix.
constexpr std::array<Row, 25> kPlainHigh{{
    {0x54, kSysRq}, {0x59, 117},               // KP =
    {0x64, 183},    {0x65, 184}, {0x66, 185},  // F13 to F15
    {0x67, 186},    {0x68, 187}, {0x69, 188},  // F16 to F18
    {0x6A, 189},    {0x6B, 190}, {0x6C, 191},  // F19 to F21
    {0x6D, 192},    {0x6E, 193}, {0x76, 194},  // F22, F23, F24
    {0x70, 93},                                // Katakana/Hiragana
    {0x71, 123},    {0x72, 122},               // Hanja, Hangul
    {0x73, 89},                                // Ro
    {0x77, 91},     {0x78, 90},                // Hiragana, Katakana
    {0x79, 92},     {0x7B, 94},                // Henkan, Muhenkan
    {0x7D, 124},    {0x7E, 121},               // Yen, KP comma
    {0x56, 86},                                // the 102nd key of ISO keyboards
}};

// Keys with the E0 prefix.
constexpr std::array<Row, 41> kExtended{{
    {0x1C, 96},
    {0x1D, 97},
    {0x35, 98},
    {0x37, kSysRq},
    {0x38, 100},  // KP Enter, R Ctrl,
                  // KP /, Print, R Alt
    {0x45, kNumLock},
    {0x46, kPause},  // Ctrl + Break
    {0x47, 102},
    {0x48, 103},
    {0x49, 104},
    {0x4B, 105},
    {0x4D, 106},  // Home Up PgUp Left Right
    {0x4F, 107},
    {0x50, 108},
    {0x51, 109},
    {0x52, 110},
    {0x53, 111},  // End Down PgDn Ins Del
    {0x5B, 125},
    {0x5C, 126},
    {0x5D, 127},  // L Win, R Win, Menu
    {0x5E, 116},
    {0x5F, 142},
    {0x63, 143},  // Power, Sleep, Wake
    {0x10, 165},
    {0x19, 163},
    {0x20, 113},
    {0x21, 140},
    {0x22, 164},  // Prev Next Mute Calc Play
    {0x24, 166},
    {0x2E, 114},
    {0x30, 115},
    {0x32, 172},  // Stop Vol- Vol+ Home page
    {0x65, 217},
    {0x66, 156},
    {0x67, 173},
    {0x68, 128},
    {0x69, 159},  // Search Fav Refresh Stop Fwd
    {0x6A, 158},
    {0x6B, 157},
    {0x6C, 155},
    {0x6D, 226},  // Back Computer Mail Media
}};

std::optional<std::uint16_t> find(std::span<const Row> rows, std::uint16_t scancode) {
  for (const Row& r : rows) {
    if (r.scancode == scancode) return r.evdev;
  }
  return std::nullopt;
}

bool is_high_surrogate(std::uint16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low_surrogate(std::uint16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

std::optional<std::uint16_t> evdev_code_for_scancode(std::uint16_t scancode,
                                                     bool extended) noexcept {
  if (extended) return find(kExtended, scancode);
  if (scancode >= 0x01 && scancode <= 0x53) return scancode;
  if (scancode == 0x57 || scancode == 0x58) return scancode;  // F11, F12
  return find(kPlainHigh, scancode);
}

std::optional<std::uint16_t> evdev_code_for_virtual_key(std::uint16_t vk) noexcept {
  if (vk == VK_PAUSE) return kPause;
  return std::nullopt;
}

const std::bitset<256>& keycodes_of_keys() noexcept {
  static const std::bitset<256> set = [] {
    std::bitset<256> b;
    for (std::uint16_t s = 0; s < 0x100; ++s) {
      for (const bool e : {false, true}) {
        if (const auto ev = evdev_code_for_scancode(s, e); ev && *ev + kEvdevKeycodeOffset < 256)
          b.set(*ev + kEvdevKeycodeOffset);
      }
    }
    b.set(kPause + kEvdevKeycodeOffset);
    return b;
  }();
  return set;
}

SpareChoice choose_spare(std::span<const SpareKey> spares, std::uint32_t code_point,
                         std::uint64_t now_ns, std::uint64_t hold_ns) noexcept {
  SpareChoice out;
  for (std::size_t i = 0; i < spares.size(); ++i)
    if (spares[i].code_point == code_point) out.index = i;
  if (out.index) return out;
  std::optional<std::size_t> free;
  std::uint64_t first_end = 0;
  for (std::size_t i = 0; i < spares.size(); ++i) {
    const SpareKey& k = spares[i];
    if (k.down != 0) continue;
    // An empty key code, or one whose last release lies a hold back, may take a new
    // character; the others are counted for the retry.
    const std::uint64_t end = k.code_point == 0 ? 0 : k.released_ns + hold_ns;
    if (end > now_ns) {
      if (first_end == 0 || end < first_end) first_end = end;
      continue;
    }
    if (!free || k.last_use < spares[*free].last_use) free = i;
  }
  if (free) {
    out.index = free;
    out.remap = true;
    return out;
  }
  out.retry_at_ns = first_end;
  return out;
}

std::uint32_t keysym_for_code_point(std::uint32_t code_point) noexcept {
  // Control characters that text carries are typed as their keys.
  switch (code_point) {
    case 0x08:
      return 0xFF08;  // BackSpace
    case 0x09:
      return 0xFF09;  // Tab
    case 0x0A:
    case 0x0D:
      return 0xFF0D;  // Return
    case 0x1B:
      return 0xFF1B;  // Escape
    case 0x7F:
      return 0xFFFF;  // Delete
    default:
      break;
  }
  if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF))
    return code_point;
  return 0x01000000u | code_point;
}

void XInputPlanner::set_screen(std::uint32_t width, std::uint32_t height) noexcept {
  width_ = std::max<std::uint32_t>(width, 1);
  height_ = std::max<std::uint32_t>(height, 1);
}

std::int32_t XInputPlanner::pixel_for_normalised(std::uint32_t normalised,
                                                 std::uint32_t size) noexcept {
  const std::uint64_t span = std::max<std::uint32_t>(size, 2) - 1;
  const std::uint64_t n = std::min<std::uint32_t>(normalised, 65535);
  // The injector's value is floor(p · 65535 / span); the smallest p it can come from is
  // ceil(n · span / 65535).
  const std::uint64_t p = (n * span + 65534) / 65535;
  const std::uint64_t last = size > 0 ? size - 1 : 0;
  return static_cast<std::int32_t>(std::min(p, last));
}

void XInputPlanner::plan(std::span<const InputRecord> records, std::vector<XInputAction>& out) {
  for (const InputRecord& r : records) {
    if (r.type == INPUT_MOUSE) {
      plan_mouse(r.mi, out);
    } else if (r.type == INPUT_KEYBOARD) {
      plan_keyboard(r.ki, out);
    }
  }
}

void XInputPlanner::plan_mouse(const MouseInput& mi, std::vector<XInputAction>& out) {
  const std::uint32_t f = mi.flags;
  if (f & MOUSEEVENTF_MOVE) {
    if (f & MOUSEEVENTF_ABSOLUTE) {
      out.push_back(XInputAction::move_to(
          pixel_for_normalised(static_cast<std::uint32_t>(std::max(mi.dx, 0)), width_),
          pixel_for_normalised(static_cast<std::uint32_t>(std::max(mi.dy, 0)), height_)));
    } else if (mi.dx != 0 || mi.dy != 0) {
      out.push_back(XInputAction::move_by(mi.dx, mi.dy));
    }
  }
  if (f & MOUSEEVENTF_LEFTDOWN) out.push_back(XInputAction::button(1, true));
  if (f & MOUSEEVENTF_LEFTUP) out.push_back(XInputAction::button(1, false));
  if (f & MOUSEEVENTF_RIGHTDOWN) out.push_back(XInputAction::button(3, true));
  if (f & MOUSEEVENTF_RIGHTUP) out.push_back(XInputAction::button(3, false));
  if (f & MOUSEEVENTF_MIDDLEDOWN) out.push_back(XInputAction::button(2, true));
  if (f & MOUSEEVENTF_MIDDLEUP) out.push_back(XInputAction::button(2, false));
  if (f & (MOUSEEVENTF_XDOWN | MOUSEEVENTF_XUP)) {
    const bool down = (f & MOUSEEVENTF_XDOWN) != 0;
    if (mi.mouse_data & XBUTTON1) out.push_back(XInputAction::button(8, down));
    if (mi.mouse_data & XBUTTON2) out.push_back(XInputAction::button(9, down));
  }
  // The wheel's data word is a signed amount; away from the user / to the right is positive.
  if (f & MOUSEEVENTF_WHEEL)
    wheel(wheel_rest_v_, static_cast<std::int32_t>(mi.mouse_data), 4, 5, out);
  if (f & MOUSEEVENTF_HWHEEL)
    wheel(wheel_rest_h_, static_cast<std::int32_t>(mi.mouse_data), 7, 6, out);
}

void XInputPlanner::wheel(std::int32_t& rest, std::int32_t delta, std::uint32_t positive_button,
                          std::uint32_t negative_button, std::vector<XInputAction>& out) {
  // Fine-grained wheels send fractions of a notch; they add up to whole clicks here.
  std::int64_t total = static_cast<std::int64_t>(rest) + delta;
  const std::int64_t notches = total / WHEEL_DELTA;  // truncates towards zero
  rest = static_cast<std::int32_t>(total - notches * WHEEL_DELTA);
  const std::uint32_t b = notches > 0 ? positive_button : negative_button;
  const std::int64_t clicks = std::min<std::int64_t>(notches > 0 ? notches : -notches, 64);
  for (std::int64_t i = 0; i < clicks; ++i) {
    out.push_back(XInputAction::button(b, true));
    out.push_back(XInputAction::button(b, false));
  }
}

void XInputPlanner::key(std::uint16_t evdev, bool down, std::vector<XInputAction>& out) {
  const std::uint32_t keycode = evdev + kEvdevKeycodeOffset;
  if (keycode > 255) return;
  keys_down_.set(keycode, down);
  out.push_back(XInputAction::key(keycode, down));
}

void XInputPlanner::plan_keyboard(const KeyboardInput& ki, std::vector<XInputAction>& out) {
  const bool down = (ki.flags & KEYEVENTF_KEYUP) == 0;
  if (ki.flags & KEYEVENTF_UNICODE) {
    const std::uint16_t u = ki.scan;
    if (is_high_surrogate(u)) {
      // The character is typed when its low half arrives.
      if (down) high_surrogate_ = u;
      return;
    }
    if (is_low_surrogate(u)) {
      if (high_surrogate_ == 0) return;
      const std::uint32_t cp = 0x10000u +
                               ((static_cast<std::uint32_t>(high_surrogate_) - 0xD800u) << 10) +
                               (static_cast<std::uint32_t>(u) - 0xDC00u);
      if (!down) high_surrogate_ = 0;
      out.push_back(XInputAction::character(cp, down));
      return;
    }
    high_surrogate_ = 0;
    out.push_back(XInputAction::character(u, down));
    return;
  }
  if (ki.flags & KEYEVENTF_SCANCODE) {
    const auto evdev = evdev_code_for_scancode(ki.scan, (ki.flags & KEYEVENTF_EXTENDEDKEY) != 0);
    if (!evdev) return;
    key(*evdev, down, out);
    // A Pause key pressed by its virtual-key code is released by scan code 0x45 when every
    // held key is let go at once; release it too, or it would stay down on the display.
    const std::uint32_t pause = kPause + kEvdevKeycodeOffset;
    if (!down && ki.scan == 0x45 && keys_down_.test(pause)) key(kPause, false, out);
    return;
  }
  if (const auto evdev = evdev_code_for_virtual_key(ki.vk)) key(*evdev, down, out);
}

}  // namespace zv::platform
