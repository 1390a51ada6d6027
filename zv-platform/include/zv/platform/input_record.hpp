#pragma once
// Synthetic input records: the 40-byte mouse and keyboard records that the input sender of
// the desktop takes in batches (one call per batch), with their flag words. The layout is
// the one of the target system's input call (type word, then the mouse or keyboard part at
// offset 8), so the records built by the injector are checked field for field.
//
//   InputRecord r = InputRecord::keyboard(0, 0x1E, KEYEVENTF_SCANCODE);  // press of 'A'
#include <cstddef>
#include <cstdint>

namespace zv::platform {

inline constexpr std::uint32_t INPUT_MOUSE = 0;
inline constexpr std::uint32_t INPUT_KEYBOARD = 1;

// Mouse flag words.
inline constexpr std::uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr std::uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr std::uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;
inline constexpr std::uint32_t XBUTTON1 = 1;
inline constexpr std::uint32_t XBUTTON2 = 2;
// One notch of a wheel.
inline constexpr std::int32_t WHEEL_DELTA = 120;

// Keyboard flag words.
inline constexpr std::uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr std::uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr std::uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr std::uint32_t KEYEVENTF_SCANCODE = 0x0008;

// The one virtual-key code the injector sends (the Pause key has no plain scan code).
inline constexpr std::uint16_t VK_PAUSE = 0x13;

struct MouseInput {
  std::int32_t dx;
  std::int32_t dy;
  std::uint32_t mouse_data;
  std::uint32_t flags;
  std::uint32_t time;
  std::uint64_t extra_info;
};

struct KeyboardInput {
  std::uint16_t vk;
  std::uint16_t scan;
  std::uint32_t flags;
  std::uint32_t time;
  std::uint64_t extra_info;
};

struct InputRecord {
  std::uint32_t type;
  union {
    MouseInput mi;
    KeyboardInput ki;
  };

  // Records with time 0 and extra information 0; every byte not named is zero.
  static InputRecord mouse(std::int32_t dx, std::int32_t dy, std::uint32_t mouse_data,
                           std::uint32_t flags) noexcept;
  static InputRecord keyboard(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) noexcept;

  // Equal type and equal fields of the part that type selects.
  friend bool operator==(const InputRecord& a, const InputRecord& b) noexcept;
};

static_assert(sizeof(InputRecord) == 40);
static_assert(offsetof(InputRecord, mi) == 8 && offsetof(InputRecord, ki) == 8);
static_assert(offsetof(MouseInput, extra_info) == 24 && offsetof(KeyboardInput, extra_info) == 16);

// What an input sender did with a batch: how many records it inserted, and the system's
// error number when that is fewer than it was given (0 when it names no reason).
struct SendInputResult {
  std::uint32_t accepted = 0;
  std::uint32_t error = 0;
};

}  // namespace zv::platform
