#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "recording_sender.hpp"
#include "zv/input/injector.hpp"

namespace zv::input {
namespace {

using namespace zv::platform;
using testing::Recorded;
using testing::recording_sender;
using testing::scan_down;
using testing::scan_up;

constexpr InjectionGeometry kFullHd{0, 0, 1920, 1080, 0};
constexpr VirtualScreen kFullHdScreen{0, 0, 1920, 1080};

InputRecord abs_move(std::int32_t nx, std::int32_t ny) {
  return InputRecord::mouse(nx, ny, 0,
                            MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE);
}

struct Fixture {
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  Injector inj{kFullHd, kFullHdScreen, recording_sender(rec)};

  // Applies the events, flushes once and returns what the sender got.
  std::vector<InputRecord> run(const std::vector<InjectEvent>& events) {
    rec->batches.clear();
    for (const auto& e : events) inj.apply_inject_event(e);
    EXPECT_TRUE(inj.flush_pending_input().has_value());
    return rec->all();
  }
};

TEST(Injector, AbsoluteMovesLandOnTheDisplayPixel) {
  const struct {
    const char* what;
    std::int32_t x_norm, y_norm;
    InjectionGeometry g;
    VirtualScreen s;
    NormalisedPoint want;
  } cases[] = {
      {"second display of a 3840 screen",
       0,
       0,
       {1920, 0, 1920, 1080, 0},
       {0, 0, 3840, 1080},
       {32776, 0}},
      {"1.0 is the last column, not beyond", 65536, 65536, kFullHd, kFullHdScreen, {65535, 65535}},
      {"1.0 of the first display stays on it",
       65536,
       0,
       kFullHd,
       {0, 0, 3840, 1080},
       {1919u * 65535u / 3839u, 0}},
      {"a display added on the left moves the same point",
       0,
       0,
       kFullHd,
       {-1920, 0, 3840, 1080},
       {32776, 0}},
      {"halves round away from zero", 32768, 32768, {0, 0, 3, 3, 0}, {0, 0, 3, 3}, {65535, 65535}},
      {"negative fractions clamp to the first pixel", -5000, -1, kFullHd, kFullHdScreen, {0, 0}},
      {"points left of the virtual screen clamp to its edge",
       0,
       0,
       {-100, 0, 1920, 1080, 0},
       kFullHdScreen,
       {0, 0}},
      {"rotated 90", 0, 0, {0, 0, 1920, 1080, 90}, {0, 0, 1080, 1920}, {65535, 0}},
      {"rotated 90, far corner",
       65536,
       65536,
       {0, 0, 1920, 1080, 90},
       {0, 0, 1080, 1920},
       {0, 65535}},
      {"rotated 180", 0, 0, {0, 0, 1920, 1080, 180}, kFullHdScreen, {65535, 65535}},
      {"rotated 270", 0, 0, {0, 0, 1920, 1080, 270}, {0, 0, 1080, 1920}, {0, 65535}},
      {"unknown rotation counts as 0", 65536, 0, {0, 0, 1920, 1080, 45}, kFullHdScreen, {65535, 0}},
      {"one-pixel virtual screen", 32768, 32768, kFullHd, {0, 0, 1, 1}, {65535, 65535}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.inj.set_geometry(c.g);
    f.inj.set_virtual_screen(c.s);
    const auto got = f.run({MoveAbs{c.x_norm, c.y_norm}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              abs_move(static_cast<std::int32_t>(c.want.nx), static_cast<std::int32_t>(c.want.ny)));
  }
}

TEST(Injector, MouseEventsBecomeMouseRecords) {
  const struct {
    const char* what;
    InjectEvent event;
    std::vector<InputRecord> want;
  } cases[] = {
      {"1.5 pixels right moves 1", MoveRel{98304, 65535}, {InputRecord::mouse(1, 0, 0, 1)}},
      {"1.5 pixels left moves -1", MoveRel{-98304, -65536}, {InputRecord::mouse(-1, -1, 0, 1)}},
      {"left press", Button{true, 1}, {InputRecord::mouse(0, 0, 0, MOUSEEVENTF_LEFTDOWN)}},
      {"right release", Button{false, 2}, {InputRecord::mouse(0, 0, 0, MOUSEEVENTF_RIGHTUP)}},
      {"middle press", Button{true, 3}, {InputRecord::mouse(0, 0, 0, MOUSEEVENTF_MIDDLEDOWN)}},
      {"first extra button",
       Button{true, 4},
       {InputRecord::mouse(0, 0, XBUTTON1, MOUSEEVENTF_XDOWN)}},
      {"second extra button",
       Button{false, 5},
       {InputRecord::mouse(0, 0, XBUTTON2, MOUSEEVENTF_XUP)}},
      {"horizontal wheel only",
       Wheel{0, -120},
       {InputRecord::mouse(0, 0, static_cast<std::uint32_t>(-120), MOUSEEVENTF_HWHEEL)}},
      {"both wheels",
       Wheel{240, 60},
       {InputRecord::mouse(0, 0, 240, MOUSEEVENTF_WHEEL),
        InputRecord::mouse(0, 0, 60, MOUSEEVENTF_HWHEEL)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    EXPECT_EQ(f.run({c.event}), c.want);
  }
}

TEST(Injector, TextIsTypedAsUtf16Units) {
  const InputRecord u20ac_down = InputRecord::keyboard(0, 0x20AC, KEYEVENTF_UNICODE);
  const InputRecord u20ac_up =
      InputRecord::keyboard(0, 0x20AC, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP);
  Fixture f;
  EXPECT_EQ(f.run({Text{"\xE2\x82\xAC"}}), (std::vector{u20ac_down, u20ac_up}));

  // Above U+FFFF: the surrogate pair, high unit first, each pressed and released.
  EXPECT_EQ(f.run({Text{"\xF0\x9F\x98\x80"}}),
            (std::vector{InputRecord::keyboard(0, 0xD83D, KEYEVENTF_UNICODE),
                         InputRecord::keyboard(0, 0xD83D, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP),
                         InputRecord::keyboard(0, 0xDE00, KEYEVENTF_UNICODE),
                         InputRecord::keyboard(0, 0xDE00, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)}));

  // A held Shift goes up before text whose modifier state has no Shift; held keys stay.
  f.run({Key{0x2A, 1, true}});
  EXPECT_EQ(f.run({Text{"\xE2\x82\xAC", 0}}), (std::vector{scan_up(0x2A), u20ac_down, u20ac_up}));
  EXPECT_EQ(f.inj.keys().modifiers, 0);
}

TEST(Injector, KeysFollowTheViewersModifiers) {
  const struct {
    const char* what;
    std::vector<InjectEvent> before;  // applied and flushed first
    std::vector<InjectEvent> events;
    std::vector<InputRecord> want;
    std::uint8_t word;
    std::size_t held;
  } cases[] = {
      {"left Shift pressed with its own bit set",
       {},
       {Key{0x2A, 0x01, true}},
       {scan_down(0x2A)},
       0x01,
       1},
      {"A with Shift in the viewer's word presses Shift first",
       {},
       {Key{0x1E, 0x01, true}},
       {scan_down(0x2A), scan_down(0x1E)},
       0x01,
       2},
      {"A without Ctrl in the word while Ctrl is held releases Ctrl first",
       {Key{0x1D, 0x04, true}},
       {Key{0x1E, 0x00, true}},
       {scan_up(0x1D), scan_down(0x1E)},
       0,
       1},
      {"auto-repeat sends every press and keeps one entry",
       {},
       {Key{0x1E, 0, true}, Key{0x1E, 0, true}, Key{0x1E, 0, true}},
       {scan_down(0x1E), scan_down(0x1E), scan_down(0x1E)},
       0,
       1},
      {"right and left Alt are two keys and two bits",
       {},
       {Key{0x38, 0x20, true, true}, Key{0x38, 0x30, true}},
       {scan_down(0x38, true), scan_down(0x38)},
       0x30,
       2},
      {"upper byte of the modifier state is ignored",
       {},
       {Key{0x1E, 0xFF00, true}},
       {scan_down(0x1E)},
       0,
       1},
      {"0x2A extended and 0x5B plain are ordinary keys",
       {},
       {Key{0x2A, 0, true, true}, Key{0x5B, 0, true, false}},
       {scan_down(0x2A, true), scan_down(0x5B)},
       0,
       2},
      {"releasing a modifier with its bit still set in the word",
       {Key{0x36, 0x02, true}},
       {Key{0x36, 0x02, false}},
       {scan_up(0x36)},
       0,
       0},
      {"a release of a key that is not held is still sent",
       {},
       {Key{0x1E, 0, false}},
       {scan_up(0x1E)},
       0,
       0},
      {"Pause is sent as its virtual key",
       {},
       {Key{0x45, 0, true, false, true}, Key{0x45, 0, false, false, true}},
       {InputRecord::keyboard(VK_PAUSE, 0, 0), InputRecord::keyboard(VK_PAUSE, 0, KEYEVENTF_KEYUP)},
       0,
       0},
      {"Windows keys come back in bit order",
       {},
       {Key{0x1E, 0xC0, true}},
       {scan_down(0x5B, true), scan_down(0x5C, true), scan_down(0x1E)},
       0xC0,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (!c.before.empty()) f.run(c.before);
    EXPECT_EQ(f.run(c.events), c.want);
    EXPECT_EQ(f.inj.keys().modifiers, c.word);
    EXPECT_EQ(f.inj.keys().held_keys.size(), c.held);
  }
}

TEST(Injector, ReleaseAllGoesInKeyOrderThenButtons) {
  Fixture f;
  f.run({Button{true, 2}, Key{0x38, 0x10, true}, Key{0x1D, 0x18, true, true}, Key{0x1D, 0x1C, true},
         Key{0x45, 0x1C, true, false, true}, Button{true, 5}});
  ASSERT_EQ(f.inj.keys().modifiers, 0x1C);
  f.rec->batches.clear();
  f.inj.queue_release_all();
  ASSERT_TRUE(f.inj.flush_pending_input().has_value());
  // The Pause key, pressed as a virtual key, is released by its scan code.
  EXPECT_EQ(f.rec->all(),
            (std::vector{scan_up(0x1D), scan_up(0x1D, true), scan_up(0x38), scan_up(0x45),
                         InputRecord::mouse(0, 0, 0, MOUSEEVENTF_RIGHTUP),
                         InputRecord::mouse(0, 0, XBUTTON2, MOUSEEVENTF_XUP)}));
  EXPECT_FALSE(f.inj.keys().holds_anything());
  EXPECT_EQ(f.inj.keys().modifiers, 0);

  // Nothing held: nothing queued and nothing sent.
  f.rec->batches.clear();
  f.inj.queue_release_all();
  EXPECT_EQ(f.inj.flush_pending_input(), 0u);
  EXPECT_TRUE(f.rec->batches.empty());
}

TEST(Injector, FlushSendsOnceAndReportsPartialAcceptance) {
  Fixture f;
  EXPECT_EQ(f.inj.flush_pending_input(), 0u);
  EXPECT_TRUE(f.rec->batches.empty()) << "an empty list must not reach the sender";

  f.rec->accept_at_most = 3;
  f.rec->error = 5;  // access denied
  for (int i = 0; i < 5; ++i) f.inj.apply_inject_event(MoveRel{65536 * i, 0});
  const auto r = f.inj.flush_pending_input();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), InjectError::send_input_partial(3, 5, 0x80070005));
  EXPECT_EQ(r.error().message(),
            "SendInput принял 3 из 5 событий (ввод заблокирован, GetLastError=0x80070005)");
  EXPECT_EQ(f.rec->batches.size(), 1u);
  EXPECT_TRUE(f.inj.pending().empty()) << "refused records are not kept for a retry";

  f.rec->accept_at_most = 0;
  f.rec->error = 0;
  f.inj.apply_inject_event(Button{true, 1});
  EXPECT_EQ(f.inj.flush_pending_input().error(), InjectError::send_input_partial(0, 1, 0));
  EXPECT_TRUE(f.inj.keys().holds_anything()) << "a refused flush does not roll the state back";
}

TEST(Injector, BatchesOfSixtyFourKeepTheirRoom) {
  Fixture f;
  const auto pending = f.inj.pending_capacity();
  const auto records = f.inj.records_capacity();
  ASSERT_GE(pending, 64u);
  ASSERT_GE(records, 64u);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 64; ++i) f.inj.apply_inject_event(MoveAbs{i * 1000, i * 1000});
    ASSERT_EQ(f.inj.flush_pending_input(), 64u);
  }
  EXPECT_EQ(f.inj.pending_capacity(), pending);
  EXPECT_EQ(f.inj.records_capacity(), records);
}

TEST(Injector, ResetForDesktopReleasesAndTakesTheNewScreen) {
  Fixture f;
  f.run({Key{0x1D, 0x04, true}, Key{0x38, 0x14, true}});
  f.rec->batches.clear();
  f.rec->accept_at_most = 0;  // the release is refused: still no error comes out
  f.inj.reset_for_desktop({-1920, 0, 3840, 1080});
  EXPECT_EQ(f.rec->all(), (std::vector{scan_up(0x1D), scan_up(0x38)}));
  EXPECT_FALSE(f.inj.keys().holds_anything());
  EXPECT_EQ(f.inj.virtual_screen(), (VirtualScreen{-1920, 0, 3840, 1080}));
}

TEST(InjectError, Texts) {
  EXPECT_EQ((InjectError{InjectError::Kind::RawInput, 0, 0, 0, "нет устройства"}).message(),
            "RAWINPUT: нет устройства");
  EXPECT_EQ((InjectError{InjectError::Kind::CaptureWindowUnbound}).message(),
            "окно захвата не привязано (hwnd = 0)");
  EXPECT_EQ(
      (InjectError{InjectError::Kind::Win32, 0, 0, 0x8007000E, "SetThreadDesktop", "нет памяти"})
          .message(),
      "SetThreadDesktop: hr=0x8007000E нет памяти");
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(hresult_from_win32(0x80004005), 0x80004005u);
  EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
}

}  // namespace
}  // namespace zv::input
