/*
 * Sends Windows-style input records through an InputInjector to an X server under Xvfb and checks
 * their effect from outside the injector. The pointer is read over a second connection, typed keys
 * come back as text lines from XKeys, and key state and key-code symbols are asked of the server
 * by the x11_keyboard_state helpers. Because those observers use other connections, a test that
 * reads server state directly after a send first makes a round trip on the injector's own
 * connection. The last tests cover the injector's end of life: closing with keys down, a stop
 * requested beforehand, a killed server and a server that isn't there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <stop_token>
#include <thread>

#include "x11_keyboard_state.hpp"
#include "zv/platform/x11_display.hpp"
#include "zv/platform/x11_input.hpp"
#include "zv/testing/xkeys.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::platform::x11 {
namespace {

using namespace std::chrono_literals;

// Pixel 0 becomes 0 and the last pixel 65535, with the fraction cut off: pixel 777 of 3840 gives
// 777 * 65535 / 3839 = 13264. Both extents must be at least 2, or the division is by zero.
InputRecord move_to_pixel(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  // The injector's normalisation over the virtual screen.
  const auto nx = static_cast<std::int32_t>(std::uint64_t{x} * 65535 / (w - 1));
  const auto ny = static_cast<std::int32_t>(std::uint64_t{y} * 65535 / (h - 1));
  return InputRecord::mouse(nx, ny, 0,
                            MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
}
// The virtual key stays 0, so the scan code alone names the key; `extended` tells apart keys that
// share a code, such as Enter and keypad Enter.
InputRecord scan(std::uint16_t s, bool up, bool extended = false) {
  return InputRecord::keyboard(
      0, s,
      KEYEVENTF_SCANCODE | (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0));
}
// The scan field carries one UTF-16 unit, so a character beyond 16 bits takes two of these for its
// press and two for its release.
InputRecord unit(std::uint16_t u, bool up) {
  return InputRecord::keyboard(0, u, KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0));
}

using testing::key_down;

TEST(X11Input, AbsoluteMovesReachThePixelOnEachMonitor) {
  ZV_REQUIRE_XVFB(x, {.width = 3840, .height = 1080});
  // One 3840-pixel screen is split into two logical monitors, so the right one starts at x = 1920
  // and its pixels test the offset.
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  auto in = InputInjector::open(x.display());
  ASSERT_TRUE(in.has_value()) << in.error().message();
  auto vs = in->virtual_screen();
  ASSERT_TRUE(vs.has_value());
  EXPECT_EQ(*vs, (Rect{0, 0, 3840, 1080}));
  auto probe = Connection::open(x.display());
  ASSERT_TRUE(probe.has_value());
  auto monitors = probe->monitors();
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 2u);

  for (const Monitor& m : *monitors) {
    SCOPED_TRACE(m.name);
    const std::uint32_t x0 = static_cast<std::uint32_t>(m.rect.x);
    // Left edge, an inner pixel and the last column: 1920, 2697 and 3839 on the right monitor. An
    // off-by-one in the scaling shows first at the edges.
    for (const auto& [px, py] :
         {std::pair{x0, 0u}, std::pair{x0 + 777, 333u}, std::pair{x0 + m.rect.width - 1, 1079u}}) {
      const InputRecord r = move_to_pixel(px, py, 3840, 1080);
      const SendInputResult sent = in->send({&r, 1});
      EXPECT_EQ(sent.accepted, 1u);
      // A round trip of the injector's connection: the server has handled the move before the
      // other connection asks.
      ASSERT_TRUE(in->virtual_screen().has_value());
      auto p = probe->query_pointer();
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->x, static_cast<std::int32_t>(px));
      EXPECT_EQ(p->y, static_cast<std::int32_t>(py));
    }
  }

  // Relative moves and the screen's edge.
  const InputRecord rel = InputRecord::mouse(-5, 7, 0, MOUSEEVENTF_MOVE);
  in->send({&rel, 1});
  ASSERT_TRUE(in->virtual_screen().has_value());
  auto p = probe->query_pointer();
  ASSERT_TRUE(p.has_value());
  // The loop left the pointer on the right monitor's last pixel, (3839, 1079), so -5 gives 3834,
  // while 1079 + 7 is held at the bottom row. This relies on that monitor being listed last.
  EXPECT_EQ(p->x, 3834);
  EXPECT_EQ(p->y, 1079);
}

TEST(X11Input, KeysReachTheFocusedWindow) {
  ZV_REQUIRE_XVFB(x, {});
  zv::testing::XKeys keys(x.display());
  ASSERT_TRUE(keys.ready());
  auto in = InputInjector::open(x.display());
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_GT(in->spare_keycodes(), 0u);

  // Expected lines hold the key symbol in hex, then its name. Characters without a symbol of their
  // own use 0x01000000 plus the code point; the pair D83D DE00 is U+1F600 and so reads 101f600.
  const struct {
    const char* what;
    std::vector<InputRecord> records;
    std::vector<std::string> lines;
  } cases[] = {
      {"a letter", {scan(0x1E, false), scan(0x1E, true)}, {"press 61 a", "release 61 a"}},
      {"Shift and a letter",
       {scan(0x2A, false), scan(0x1E, false), scan(0x1E, true), scan(0x2A, true)},
       {"press ffe1 Shift_L", "press 41 A", "release 41 A", "release ffe1 Shift_L"}},
      {"an extended key",
       {scan(0x48, false, true), scan(0x48, true, true)},
       {"press ff52 Up", "release ff52 Up"}},
      {"the keypad key of the same scan code", {scan(0x1C, false, true)}, {"press ff8d KP_Enter"}},
      {"Pause by its virtual key",
       {InputRecord::keyboard(VK_PAUSE, 0, 0), InputRecord::keyboard(VK_PAUSE, 0, KEYEVENTF_KEYUP)},
       {"press ff13 Pause", "release ff13 Pause"}},
      {"a character without a key",
       {unit(0x0436, false), unit(0x0436, true)},
       {"press 1000436 U0436", "release 1000436 U0436"}},
      {"a character while Shift is down",
       {scan(0x2A, false), unit(0x20AC, false), unit(0x20AC, true), scan(0x2A, true)},
       {"press 10020ac U20AC"}},
      {"a character beyond 16 bits",
       {unit(0xD83D, false), unit(0xD83D, true), unit(0xDE00, false), unit(0xDE00, true)},
       {"press 101f600 U0001F600"}},
  };
  // The cases share one injector and one key log, so their order matters: keypad Enter is pressed
  // without a release and is still down in the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const SendInputResult r = in->send(c.records);
    // Accepted counts records, not key events: the surrogate pair's four records all count
    // although they type a single character.
    EXPECT_EQ(r.accepted, c.records.size());
    // A case may list only part of what is logged. With Shift down, only the euro sign's press is
    // checked, and its symbol must not change through Shift.
    for (const auto& line : c.lines) EXPECT_TRUE(keys.expect(line)) << line << "\n" << keys.seen();
  }
}

// More different characters than there are spare key codes, typed at once: a key code is
// lent to a new character only after the client has had time to look the previous one up,
// so the window gets the text as it was typed, not the characters its key codes carry last.
TEST(X11Input, ALongTextOfCharactersWithoutKeysArrivesAsTyped) {
  ZV_REQUIRE_XVFB(x, {});
  zv::testing::XKeys keys(x.display());
  ASSERT_TRUE(keys.ready());
  auto in = InputInjector::open(x.display());
  ASSERT_TRUE(in.has_value()) << in.error().message();
  const std::u16string text = u"съешь же ещё этих мягких французских булок, да выпей чаю";
  std::vector<std::uint32_t> typed;
  for (const char16_t ch : text) {
    const InputRecord r[2] = {unit(ch, false), unit(ch, true)};
    EXPECT_EQ(in->send(r).accepted, 2u);
    // Characters below 0x100 are their own symbol, a space being 20; the Cyrillic ones get the
    // 0x01000000 offset.
    typed.push_back(ch < 0x100 ? ch : 0x01000000u + ch);
  }
  std::set<std::uint32_t> distinct(typed.begin(), typed.end());
  // With no more distinct characters than spare key codes, none would have to be lent twice and
  // the test would prove nothing.
  ASSERT_GT(distinct.size(), in->spare_keycodes());
  for (std::size_t i = 0; i < typed.size(); ++i) {
    char line[48];
    // The trailing space ends the number, so that a symbol can't match a longer one that begins
    // with the same digits.
    std::snprintf(line, sizeof line, "press %x ", typed[i]);
    // The next press line, with whatever symbol name follows.
    std::string got;
    // Skips release lines. On a timeout `got` keeps its last value, which is no press line, and
    // the assertion below fails with the log.
    while (got.rfind("press ", 0) != 0) {
      auto l = keys.next(10s);
      if (!l) break;
      got = *l;
    }
    ASSERT_EQ(got.rfind(line, 0), 0u) << "character " << i << ": " << got << "\n" << keys.seen();
  }
}

TEST(X11Input, ClosingReleasesKeysAndEmptiesTheLentKeyCodes) {
  ZV_REQUIRE_XVFB(x, {});
  std::vector<int> lent;
  {
    // The injector lives only in this block; leaving it with three keys still down is the close
    // under test.
    auto in = InputInjector::open(x.display());
    ASSERT_TRUE(in.has_value()) << in.error().message();
    const std::vector<InputRecord> records{scan(0x2A, false), scan(0x1D, false, true),
                                           unit(0x0436, false)};
    EXPECT_EQ(in->send(records).accepted, 3u);
    ASSERT_TRUE(in->virtual_screen().has_value());
    // X key codes here are the evdev code plus 8: scan code 0x2A is evdev 42, hence 50, and
    // extended 0x1D is 97, hence 105.
    EXPECT_TRUE(key_down(x.display(), 50));   // left Shift
    EXPECT_TRUE(key_down(x.display(), 105));  // right Ctrl
    lent = testing::keycodes_with_symbol(x.display(), 0x01000436);
    ASSERT_EQ(lent.size(), 1u);
    EXPECT_TRUE(key_down(x.display(), lent[0]));
  }
  EXPECT_FALSE(key_down(x.display(), 50));
  EXPECT_FALSE(key_down(x.display(), 105));
  EXPECT_FALSE(key_down(x.display(), lent[0]));
  // Symbol 0 means none, so the borrowed key code is left as empty as a spare one.
  for (const std::uint32_t sym : testing::symbols_of(x.display(), lent[0])) EXPECT_EQ(sym, 0u);
}

// Once its stop is requested an injector waits for no lent key code: a character that finds
// every spare key code still in its hold is not typed, and closing empties them at once.
TEST(X11Input, AStoppedInjectorWaitsForNoHeldKeyCode) {
  ZV_REQUIRE_XVFB(x, {});
  std::stop_source stop;
  stop.request_stop();
  {
    auto in = InputInjector::open(x.display(), stop.get_token());
    ASSERT_TRUE(in.has_value()) << in.error().message();
    const std::size_t spares = in->spare_keycodes();
    ASSERT_GT(spares, 0u);
    // One character more than there are spares: the earlier ones take every key code, and the last
    // finds all of them held.
    for (std::uint32_t i = 0; i <= spares; ++i) {
      const auto ch = static_cast<char16_t>(0x0430 + i);
      const InputRecord r[2] = {unit(ch, false), unit(ch, true)};
      // The last character's records are accepted too, although it is never typed; the symbol
      // lookups below show the difference.
      EXPECT_EQ(in->send(r).accepted, 2u);
    }
    EXPECT_EQ(testing::keycodes_with_symbol(x.display(), 0x01000430).size(), 1u);
    const std::uint32_t last = 0x01000430 + static_cast<std::uint32_t>(spares);
    EXPECT_TRUE(testing::keycodes_with_symbol(x.display(), last).empty());
  }
  EXPECT_TRUE(testing::keycodes_with_symbol(x.display(), 0x01000430).empty());
}

TEST(X11Input, LostServerAcceptsNothing) {
  ZV_REQUIRE_XVFB(x, {});
  auto in = InputInjector::open(x.display());
  ASSERT_TRUE(in.has_value());
  x.kill();
  const std::vector<InputRecord> records{scan(0x1E, false), scan(0x1E, true)};
  // The first sends may still go into the socket buffer; the break shows on a later one.
  SendInputResult r{};
  // Bounds the retries, so an injector that never notices the loss fails the test instead of
  // hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    r = in->send(records);
  } while (r.accepted != 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(r.accepted, 0u);
  EXPECT_EQ(r.error, static_cast<std::uint32_t>(EPIPE));
  EXPECT_TRUE(in->lost());
  EXPECT_FALSE(in->virtual_screen().has_value());
}

TEST(X11Input, NoServer) {
  auto in = InputInjector::open(":988");
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().kind, X11Error::Kind::NoServer);
}

}  // namespace
}  // namespace zv::platform::x11
