/*
 * Drives X11 input against an Xvfb server and checks the effect from outside: where the pointer
 * lands, what a terminal receives, and how another program's pointer grab shows up in the
 * published state. The injection tests build a Session and pass events straight to its worker,
 * then poll a second connection or an output file until a deadline, since the effect may show up
 * later than the call returns. The pointer mode test needs no worker; it steps a poller by hand
 * with a made-up clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "zv/app/metrics.hpp"
#include "zv/input/x11_desktop.hpp"
#include "zv/platform/x11_display.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"
#include "zv/testing/xkeys.hpp"
#include "zv/testing/xvfb.hpp"

namespace zv::input {
namespace {

using namespace std::chrono_literals;

// Owns one running worker and the stats a test inspects. If the platform cannot be opened, worker
// stays null and clock stays empty, so a test must assert worker before it calls inject.
struct Session {
  std::shared_ptr<InjectionStats> stats = std::make_shared<InjectionStats>();
  std::shared_ptr<InjectionFlags> flags = std::make_shared<InjectionFlags>();
  std::unique_ptr<InjectionWorker> worker;
  std::function<std::uint64_t()> clock;

  Session(const std::string& display, InjectionConfig config) {
    auto platform = x11_injection_platform(display);
    // EXPECT and a plain return, because the fatal ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(platform.has_value()) << platform.error().message();
    if (!platform) return;
    // Copied now because the platform is moved into the worker below, and inject still needs the
    // same clock to stamp its batches.
    clock = platform->clock_ns;
    config = input_origin_for_capture(std::move(config), config.host_display,
                                      std::make_shared<std::atomic<std::uint64_t>>(0),
                                      platform->locate_output);
    worker = std::make_unique<InjectionWorker>(std::move(config), std::move(*platform), stats,
                                               flags, app::metrics_new({.ring_capacity = 64}));
    worker->start();
  }
  // Calls the worker's turn directly on the test's thread, with the batch stamped at the current
  // time of the platform clock.
  void inject(std::vector<InjectEvent> events) {
    worker->turn(InputBatch{std::move(events), clock(), 0});
  }
};

std::vector<InjectEvent> tap(std::uint16_t scancode, std::uint16_t modifiers = 0) {
  return {Key{scancode, modifiers, true}, Key{scancode, modifiers, false}};
}

// Waits until the file holds `want`; its last contents.
std::string wait_for_file(const std::filesystem::path& p, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string got;
  while (std::chrono::steady_clock::now() < deadline) {
    // The file may not exist yet when polling starts; that counts as empty text. On timeout the
    // last contents are returned, so the caller's comparison shows what did arrive.
    got = std::filesystem::exists(p) ? zv::testing::read_file(p) : std::string();
    if (got == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

TEST(X11Injection, AbsoluteMovesFollowTheCapturedMonitor) {
  ZV_REQUIRE_XVFB(x, {.width = 3840, .height = 1080});
  // Splits the 3840 pixel wide screen into two 1920x1080 monitors side by side, so that the second
  // starts at x = 1920 and a move that ignored the monitor's origin would be noticed.
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "L", "1920/508x1080/286+0+0", "screen"}), 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "R", "1920/508x1080/286+1920+0", "none"}), 0);
  auto probe = platform::x11::Connection::open(x.display());
  ASSERT_TRUE(probe.has_value());
  for (const std::uint8_t display : {0, 1}) {
    SCOPED_TRACE(int{display});
    InjectionConfig c;
    c.width = 1920;
    c.height = 1080;
    c.host_display = display;
    Session s(x.display(), c);
    ASSERT_TRUE(s.worker);
    s.inject({MoveAbs{32768, 16384}});
    // Absolute coordinates span the monitor in 65536ths: 32768 is half of 1920, or 960, and 16384
    // is a quarter of 1080, or 270. The monitor's left edge is added, so display 1 expects x =
    // 2880.
    const std::int32_t want_x = 1920 * display + 960;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    platform::x11::PointerState p{};
    while (std::chrono::steady_clock::now() < deadline) {
      auto q = probe->query_pointer();
      ASSERT_TRUE(q.has_value());
      p = *q;
      if (p.x == want_x && p.y == 270) break;
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(p.x, want_x);
    EXPECT_EQ(p.y, 270);
  }
}

TEST(X11Injection, TypingIntoATerminal) {
  ZV_REQUIRE_XVFB(x, {});
  if (!zv::testing::have_program("xterm") || !zv::testing::have_program("xdotool"))
    GTEST_SKIP() << "xterm and xdotool are needed (Debian packages xterm, xdotool)";
  zv::testing::TempDir dir;
  const auto out = dir.path() / "typed.txt";
  // The process id in the title lets the window search below find this run's terminal.
  const std::string title = "zv-input-" + std::to_string(::getpid());
  zv::testing::ChildProcess::Options opt;
  // The UTF-8 locale makes the terminal pass the non-ASCII characters on as the UTF-8 bytes
  // compared below.
  opt.env = {"DISPLAY=" + x.display(), "LC_ALL=C.UTF-8"};
  auto term = zv::testing::ChildProcess::spawn(
      std::vector<std::string>{"xterm", "-T", title, "-geometry", "80x10+0+0", "-e", "sh", "-c",
                               "stty -echo; exec cat > '" + out.string() + "'"},
      opt);
  ASSERT_TRUE(term.has_value());
  // Waits until the window is visible and has the focus; keys sent earlier would not reach the
  // terminal.
  ASSERT_EQ(x.run({"xdotool", "search", "--sync", "--onlyvisible", "--name", title, "windowfocus",
                   "--sync"}),
            0);

  {
    Session s(x.display(), InjectionConfig{});
    ASSERT_TRUE(s.worker);
    std::vector<InjectEvent> events;
    auto add = [&](std::vector<InjectEvent> e) { events.insert(events.end(), e.begin(), e.end()); };
    add(tap(0x23));                          // h
    add(tap(0x17));                          // i
    add({Key{0x2A, 0x01, true}});            // Shift down
    add(tap(0x1E, 0x01));                    // A with Shift
    add({Key{0x2A, 0x00, false}});           // Shift up
    add({Text{"\xD0\xB6\xE2\x82\xAC", 0}});  // ж€: no key on this layout
    add({Text{"\xF0\x9F\x98\x80", 0}});      // beyond 16 bits
    // The terminal hands input to cat a line at a time, so the file stays empty until this Enter.
    add(tap(0x1C));                          // Enter
    s.inject(events);
    EXPECT_EQ(wait_for_file(out, "hiA\xD0\xB6\xE2\x82\xAC\xF0\x9F\x98\x80\n"),
              "hiA\xD0\xB6\xE2\x82\xAC\xF0\x9F\x98\x80\n");
    EXPECT_EQ(s.stats->failed_batches, 0u);

    // The session ends with Shift held: it is released. The next session (the first one's
    // connection still open) types a plain letter.
    s.inject({Key{0x2A, 0x01, true}});
    s.worker->finish();
    Session next(x.display(), InjectionConfig{});
    ASSERT_TRUE(next.worker);
    // A Shift still held from the first session would turn this into a capital B and fail the
    // comparison below.
    std::vector<InjectEvent> b = tap(0x30);
    // Enter again, to push the second line through to the file.
    b.insert(b.end(), {Key{0x1C, 0, true}, Key{0x1C, 0, false}});
    next.inject(b);
    EXPECT_EQ(wait_for_file(out, "hiA\xD0\xB6\xE2\x82\xAC\xF0\x9F\x98\x80\nb\n"),
              "hiA\xD0\xB6\xE2\x82\xAC\xF0\x9F\x98\x80\nb\n");
  }
}

}  // namespace
}  // namespace zv::input

namespace zv::input {
namespace {

TEST(X11PointerMode, AGrabbingProgramClipsThePointer) {
  ZV_REQUIRE_XVFB(x, {});
  zv::testing::XKeys game(x.display());
  ASSERT_TRUE(game.ready());
  auto state = std::make_shared<PointerModeState>();
  auto probes = x11_pointer_probes(x.display(), state);
  ASSERT_TRUE(probes.has_value()) << probes.error().message();
  PointerModePoller poller(state, nullptr, *probes);
  std::uint64_t now = 1'000'000'000'000;
  // Each pass moves the made-up clock on by 10 ms, so 30 passes cover 300 ms without sleeping. The
  // clock only goes forward and is shared by all three phases.
  auto run = [&](int passes) {
    for (int i = 0; i < passes; ++i) {
      now += 10'000'000;
      poller.pass(now);
    }
  };
  state->pointer_update(100, 100, false, now);  // capture hides the pointer
  run(30);
  // A hidden pointer alone must not count as clipped; only the grab further down may change that.
  EXPECT_EQ(state->published().clipped, 0);
  ASSERT_TRUE(poller.last_probe().foreground.has_value());
  EXPECT_EQ(poller.last_probe().foreground->rect, (Rect{0, 0, 320, 200}));
  EXPECT_EQ(poller.last_probe().foreground->process, "zv-test-xkeys");

  ASSERT_TRUE(game.command("grab"));
  run(30);
  // The clip is the grabbing window's own rectangle, the same one reported as the foreground
  // above.
  EXPECT_EQ(poller.last_probe().clip, (Rect{0, 0, 320, 200}));
  EXPECT_EQ(state->published().clipped, 1);
  EXPECT_EQ(state->published().relative, 1);

  ASSERT_TRUE(game.command("ungrab"));
  run(30);
  EXPECT_EQ(state->published().clipped, 0);
  EXPECT_EQ(state->published().relative, 0);
}

}  // namespace
}  // namespace zv::input
