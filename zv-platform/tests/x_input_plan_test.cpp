/*
 * Checks, without an X server, how Windows-style input records become X actions. An XInputPlanner
 * takes batches of records and writes out pointer moves, button and key changes and characters. It
 * keeps state between records, such as part of a wheel notch, half a surrogate pair or a held
 * Pause, so the table tests give each case its own planner. The code, coordinate and symbol
 * conversions are also tested alone, as is choose_spare, which picks the key code to lend to a
 * character.
 */
#include <gtest/gtest.h>

#include <vector>

#include "zv/platform/x_input_plan.hpp"

namespace zv::platform {
namespace {

using A = XInputAction;

// The planner is taken by reference, so its screen size and any unfinished input last beyond the
// call.
std::vector<A> plan(XInputPlanner& p, std::vector<InputRecord> records) {
  std::vector<A> out;
  p.plan(records, out);
  return out;
}

// Here `extended` comes before `up`; swapping the two bools still compiles but gives another key
// event.
InputRecord scan(std::uint16_t s, bool extended, bool up) {
  return InputRecord::keyboard(
      0, s,
      KEYEVENTF_SCANCODE | (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0));
}
InputRecord unit(std::uint16_t u, bool up) {
  return InputRecord::keyboard(0, u, KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0));
}

// The expected numbers are evdev codes; X key codes are 8 higher. An extended code is a different
// key or none: 0x48 is keypad 8 when plain and Up when extended, while 0x1E has no extended form.
TEST(XInputPlan, ScanCodesMapToEvdevKeys) {
  const struct {
    std::uint16_t scancode;
    bool extended;
    std::optional<std::uint16_t> evdev;
  } cases[] = {
      {0x01, false, 1},    // Escape
      {0x1E, false, 30},   // A
      {0x1C, false, 28},   // Enter
      {0x1C, true, 96},    // keypad Enter
      {0x1D, true, 97},    // right Ctrl
      {0x38, true, 100},   // right Alt
      {0x48, false, 72},   // keypad 8
      {0x48, true, 103},   // Up
      {0x53, true, 111},   // Delete
      {0x5B, true, 125},   // left Windows key
      {0x5D, true, 127},   // menu key
      {0x56, false, 86},   // the 102nd key
      {0x57, false, 87},   // F11
      {0x58, false, 88},   // F12
      {0x64, false, 183},  // F13
      {0x76, false, 194},  // F24
      {0x54, false, 99},   // Alt + Print Screen
      {0x20, true, 113},   // mute
      {0x00, false, {}},   // no key
      {0x1E, true, {}},    // no extended A
      {0x5B, false, {}},   // no plain 0x5B
      {0x55, false, {}},  {0x200, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.scancode << (c.extended ? " E0" : ""));
    EXPECT_EQ(evdev_code_for_scancode(c.scancode, c.extended), c.evdev);
  }
  // Pause is looked up by virtual key, whereas a letter's virtual key such as 0x41 yields nothing;
  // letters come by scan code.
  EXPECT_EQ(evdev_code_for_virtual_key(VK_PAUSE), 119);
  EXPECT_EQ(evdev_code_for_virtual_key(0x41), std::nullopt);
}

TEST(XInputPlan, AbsoluteCoordinatesReachTheAimedPixel) {
  // The injector normalises pixel p of an extent as p · 65535 / max(extent − 1, 1); every
  // pixel must come back exactly, on small and on wide screens.
  for (const std::uint32_t size : {1u, 2u, 3u, 1080u, 1920u, 3840u, 7680u, 65535u, 70000u}) {
    // Counting a one-pixel screen as two keeps the divisor at 1 instead of 0.
    const std::uint64_t span = std::max<std::uint32_t>(size, 2) - 1;
    for (std::uint32_t p = 0; p < size; ++p) {
      // The division cuts off, so the way back must round up: pixel 1 of 1920 becomes 34, and 34 *
      // 1919 / 65535 is just under 1. On 70000 pixels, 0 and 1 both become 0, and pixel 0 is the
      // one reached.
      const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(p, span) * 65535 / span);
      // Beyond 65536 pixels several pixels share one value; the first of them is reached.
      const auto want =
          static_cast<std::int32_t>(size > 65536 ? (std::uint64_t{n} * span + 65534) / 65535
                                                 : std::min<std::uint64_t>(p, span));
      // An assertion rather than an expectation, so a wrong formula stops at its first pixel
      // instead of reporting thousands.
      ASSERT_EQ(XInputPlanner::pixel_for_normalised(n, size), want)
          << "size " << size << " p " << p;
    }
  }
  EXPECT_EQ(XInputPlanner::pixel_for_normalised(65535, 3840), 3839);
  // Values above 65535 are held at the last pixel.
  EXPECT_EQ(XInputPlanner::pixel_for_normalised(70000, 3840), 3839);
  EXPECT_EQ(XInputPlanner::pixel_for_normalised(65535, 1), 0);

  XInputPlanner p;
  // Absolute moves are scaled by this size: 32776 * 3839 / 65535 is slightly below 1920 and rounds
  // up to it.
  p.set_screen(3840, 1080);
  EXPECT_EQ(plan(p, {InputRecord::mouse(
                        32776, 65535, 0,
                        MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE)}),
            (std::vector{A::move_to(1920, 1079)}));
}

TEST(XInputPlan, MouseRecords) {
  // X has no wheel events, only buttons: 4 and 5 are wheel up and down, 6 and 7 tilt left and
  // right, each notch a press and a release. A notch is 120, so 240 gives two clicks, and two
  // halves of 60 give one, on the second record. The side buttons are 8 and 9.
  const struct {
    const char* what;
    std::vector<InputRecord> records;
    std::vector<A> want;
  } cases[] = {
      {"relative move", {InputRecord::mouse(-3, 4, 0, MOUSEEVENTF_MOVE)}, {A::move_by(-3, 4)}},
      {"relative move of nothing", {InputRecord::mouse(0, 0, 0, MOUSEEVENTF_MOVE)}, {}},
      {"buttons",
       {InputRecord::mouse(0, 0, 0, MOUSEEVENTF_LEFTDOWN),
        InputRecord::mouse(0, 0, 0, MOUSEEVENTF_RIGHTUP),
        InputRecord::mouse(0, 0, 0, MOUSEEVENTF_MIDDLEDOWN),
        InputRecord::mouse(0, 0, XBUTTON1, MOUSEEVENTF_XDOWN),
        InputRecord::mouse(0, 0, XBUTTON2, MOUSEEVENTF_XUP)},
       {A::button(1, true), A::button(3, false), A::button(2, true), A::button(8, true),
        A::button(9, false)}},
      {"a notch up and a notch down",
       {InputRecord::mouse(0, 0, 120, MOUSEEVENTF_WHEEL),
        InputRecord::mouse(0, 0, static_cast<std::uint32_t>(-120), MOUSEEVENTF_WHEEL)},
       {A::button(4, true), A::button(4, false), A::button(5, true), A::button(5, false)}},
      {"half notches add up",
       {InputRecord::mouse(0, 0, 60, MOUSEEVENTF_WHEEL),
        InputRecord::mouse(0, 0, 60, MOUSEEVENTF_WHEEL)},
       {A::button(4, true), A::button(4, false)}},
      {"tilt left and right",
       {InputRecord::mouse(0, 0, static_cast<std::uint32_t>(-120), MOUSEEVENTF_HWHEEL),
        InputRecord::mouse(0, 0, 240, MOUSEEVENTF_HWHEEL)},
       {A::button(6, true), A::button(6, false), A::button(7, true), A::button(7, false),
        A::button(7, true), A::button(7, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new planner for each case, so that no part of a wheel notch is carried into the next.
    XInputPlanner p;
    EXPECT_EQ(plan(p, c.records), c.want);
  }
}

TEST(XInputPlan, KeyboardRecords) {
  // Key actions carry X key codes: scan code 0x1E is evdev 30 and so 38. A high surrogate gives
  // nothing until its low half arrives, and the pair then makes one press and one release.
  // Releasing scan code 0x45 lets go of its own key, 77, and also of 127 if Pause was pressed
  // before.
  const struct {
    const char* what;
    std::vector<InputRecord> records;
    std::vector<A> want;
  } cases[] = {
      {"scan code press and release",
       {scan(0x1E, false, false), scan(0x1E, false, true)},
       {A::key(38, true), A::key(38, false)}},
      {"extended key", {scan(0x38, true, false)}, {A::key(108, true)}},
      {"a scan code without a key gives nothing", {scan(0x55, false, false)}, {}},
      {"a character",
       {unit(0x0436, false), unit(0x0436, true)},
       {A::character(0x0436, true), A::character(0x0436, false)}},
      {"a surrogate pair is one character",
       {unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false), unit(0xDE00, true)},
       {A::character(0x1F600, true), A::character(0x1F600, false)}},
      {"a lone low surrogate gives nothing", {unit(0xDE00, false), unit(0xDE00, true)}, {}},
      {"Pause by its virtual key",
       {InputRecord::keyboard(VK_PAUSE, 0, 0), InputRecord::keyboard(VK_PAUSE, 0, KEYEVENTF_KEYUP)},
       {A::key(127, true), A::key(127, false)}},
      {"a Pause held down is also let go by scan code 0x45",
       {InputRecord::keyboard(VK_PAUSE, 0, 0), scan(0x45, false, true)},
       {A::key(127, true), A::key(77, false), A::key(127, false)}},
      {"an unknown virtual key gives nothing", {InputRecord::keyboard(0x41, 0, 0)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    XInputPlanner p;
    EXPECT_EQ(plan(p, c.records), c.want);
  }
}

TEST(XInputPlan, KeysymsOfCharacters) {
  // Latin-1 characters are their own symbol and others get 0x01000000 added. Line feed and tab
  // become key symbols instead, the line feed being Return (0xFF0D).
  EXPECT_EQ(keysym_for_code_point('a'), 0x61u);
  EXPECT_EQ(keysym_for_code_point(0xE9), 0xE9u);          // é
  EXPECT_EQ(keysym_for_code_point(0x20AC), 0x010020ACu);  // €
  EXPECT_EQ(keysym_for_code_point(0x0436), 0x01000436u);  // ж
  EXPECT_EQ(keysym_for_code_point(0x0A), 0xFF0Du);        // Return
  EXPECT_EQ(keysym_for_code_point(0x09), 0xFF09u);        // Tab
}

TEST(SpareKeys, ALentKeyCodeKeepsItsCharacterForTheHoldAfterItsRelease) {
  // The hold counts from a key code's release and is in the same unit as `now` and the release
  // times.
  constexpr std::uint64_t kHold = 500;
  using K = SpareKey;
  // The order of preference is a key code that already carries the character, then the least
  // recently used one that is up and either empty or past its hold. With last uses 3, 2 and 1 and
  // releases at 400, 100 and 900, the third is held until 1400, so the second is taken.
  const struct {
    const char* what;
    std::vector<K> spares;  // keycode, code point, last use, down, released at
    std::uint32_t code_point;
    std::uint64_t now;
    // Index, whether the key code needs a new symbol, and when to try again. Releases at 900 and
    // 700 end their holds at 1400 and 1200, so the retry is at 1200. A key that is down has no
    // such time, and 0 means that waiting for a hold won't help.
    SpareChoice want;
  } cases[] = {
      {"an empty key code, the first of equals",
       {{10, 0, 0, 0, 0}, {11, 0, 0, 0, 0}},
       'a',
       1000,
       {0, true, 0}},
      {"the key code that carries the character already, even down or just released",
       {{10, 'b', 5, 0, 990}, {11, 'a', 4, 1, 0}},
       'a',
       1000,
       {1, false, 0}},
      {"the least recently used key code whose hold has passed",
       {{10, 'b', 3, 0, 400}, {11, 'c', 2, 0, 100}, {12, 'd', 1, 0, 900}},
       'a',
       1000,
       {1, true, 0}},
      {"an empty key code beside held ones",
       {{10, 'b', 3, 0, 900}, {11, 0, 0, 0, 0}},
       'a',
       1000,
       {1, true, 0}},
      {"every free key code still held: none, and the first hold's end",
       {{10, 'b', 3, 0, 900}, {11, 'c', 2, 0, 700}, {12, 'd', 4, 1, 0}},
       'a',
       1000,
       {std::nullopt, false, 1200}},
      {"the hold ends at its last nanosecond", {{10, 'b', 3, 0, 500}}, 'a', 1000, {0, true, 0}},
      {"every key code down: none, and nothing to wait for",
       {{10, 'b', 3, 1, 0}, {11, 'c', 2, 2, 0}},
       'a',
       1000,
       {std::nullopt, false, 0}},
      {"no spare key codes at all", {}, 'a', 1000, {std::nullopt, false, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SpareChoice got = choose_spare(c.spares, c.code_point, c.now, kHold);
    EXPECT_EQ(got.index, c.want.index);
    EXPECT_EQ(got.remap, c.want.remap);
    EXPECT_EQ(got.retry_at_ns, c.want.retry_at_ns);
  }
}

}  // namespace
}  // namespace zv::platform
