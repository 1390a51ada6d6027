#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "injection_rig.hpp"
#include "zv/input/pointer_mode.hpp"

namespace zv::input {
namespace {

using namespace std::chrono_literals;
using testing::ns;

constexpr Rect kScreen{0, 0, 1920, 1080};

struct Publication {
  std::uint64_t at_ms;
  std::uint8_t visible, clipped, relative;
  bool operator==(const Publication&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Publication& p) {
  return os << "{" << p.at_ms << "ms " << int(p.visible) << int(p.clipped) << int(p.relative)
            << "}";
}

// A desktop whose probe answers and pointer position the test sets, with every publication
// of the shared state kept (times relative to the start).
struct Desk {
  testing::LogLines log;
  PointerProbe answer{false, kScreen, kScreen, std::nullopt};
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor;
  std::uint64_t t0_ns = ns(1000s);
  std::uint64_t now_ns = t0_ns;
  std::vector<PointerState> published;
  std::shared_ptr<std::atomic<std::uint64_t>> origin =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<PointerModeState> state;
  std::unique_ptr<PointerModePoller> poller;

  Desk() {
    state = std::make_shared<PointerModeState>([this] { published.push_back(state->published()); });
    poller = std::make_unique<PointerModePoller>(
        state, origin, PointerProbes{[this] { return answer; }, [this] { return cursor; }});
  }
  std::uint64_t ms() const { return (now_ns - t0_ns) / 1'000'000; }
  void capture(std::int32_t x, std::int32_t y, bool shown) {
    state->pointer_update(x, y, shown, now_ns);
  }
  // Passes every 10 ms up to `until` after the start; `each` runs before every pass.
  template <class F>
  void run_until(std::chrono::milliseconds until, F each) {
    while (ms() < static_cast<std::uint64_t>(until.count())) {
      now_ns += ns(10ms);
      each();
      poller->pass(now_ns);
    }
  }
  void run_until(std::chrono::milliseconds until) {
    run_until(until, [] {});
  }
  std::vector<Publication> publications() const {
    std::vector<Publication> out;
    for (const auto& p : published)
      out.push_back({(p.stamp - t0_ns) / 1'000'000, p.visible, p.clipped, p.relative});
    return out;
  }
  std::uint8_t relative() const { return state->published().relative; }
};

// Ten republications of the same triple, 100 ms apart, after the one at `from_ms`.
std::vector<Publication> change_then_ten(Publication first) {
  std::vector<Publication> out{first};
  for (int i = 1; i <= 10; ++i)
    out.push_back({first.at_ms + 100u * i, first.visible, first.clipped, first.relative});
  return out;
}

TEST(PointerMode, WarpedPointerBecomesRelative) {
  Desk d;
  d.capture(960, 540, false);  // capture hides the pointer
  int pass = 0;
  // The program puts the pointer back to the centre after every move of the user.
  d.run_until(2000ms, [&] {
    d.cursor = (pass++ % 2 == 0) ? std::pair{960, 540} : std::pair{975, 548};
  });
  // Passes at 10 ms: the fourth return to the centre comes at 80 ms; relative 100 ms later.
  // Before that, the first capture position is republished on its own schedule.
  std::vector<Publication> want{{0, 0, 0, 0}, {100, 0, 0, 0}};
  const auto tail = change_then_ten({180, 0, 0, 1});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(d.publications(), want);
  // Records: the first state, the warp, and the warp again once relative.
  EXPECT_EQ(d.log.count("указатель: смена режима"), 3u);
  EXPECT_EQ(d.log.count("reason=\"warp\""), 2u);
  EXPECT_EQ(d.log.count("relative=true"), 1u);
}

TEST(PointerMode, ClippedPointer) {
  const struct {
    const char* what;
    Rect clip;
    bool move_size;
    bool clipped;
  } cases[] = {
      {"a clip to a smaller rectangle", {100, 100, 900, 700}, false, true},
      {"the clip of the whole screen", kScreen, false, false},
      {"a clip to the monitor's work area", {0, 0, 1920, 1040}, false, false},
      {"a clip while the window is being moved", {100, 100, 900, 700}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desk d;
    d.answer.clip = c.clip;
    d.answer.foreground = ForegroundWindow{7,       Rect{100, 100, 900, 700}, false, c.move_size,
                                           kScreen, Rect{0, 0, 1920, 1040},   "game"};
    d.capture(10, 10, false);
    d.run_until(300ms);
    if (c.clipped) {
      // The clip goes out at once, relative 100 ms later.
      const auto p = d.publications();
      ASSERT_GE(p.size(), 3u);
      EXPECT_EQ(p[1], (Publication{10, 0, 1, 0}));
      EXPECT_EQ(p[2], (Publication{110, 0, 1, 1}));
    } else {
      for (const auto& p : d.publications()) EXPECT_EQ(p.clipped + p.relative, 0) << p;
    }
  }
}

TEST(PointerMode, FullScreenWindowThatMovesThePointer) {
  for (const bool zoomed : {false, true}) {
    SCOPED_TRACE(zoomed ? "maximised" : "full screen");
    Desk d;
    d.answer.foreground = ForegroundWindow{9, kScreen, zoomed, false, kScreen, kScreen, "game"};
    d.capture(10, 10, false);
    d.run_until(200ms);
    EXPECT_EQ(d.relative(), 0) << "not before the pointer moves";
    int x = 0;
    d.run_until(500ms, [&] { d.cursor = std::pair{x += 3, 500}; });
    EXPECT_EQ(d.relative(), zoomed ? 0 : 1);
  }
}

TEST(PointerMode, NoMouseShowsThePolledPointer) {
  Desk d;
  d.origin->store(pack_origin(100, 50));
  d.answer.clip = Rect{100, 100, 900, 700};
  d.capture(10, 10, false);
  d.run_until(300ms);
  ASSERT_EQ(d.relative(), 1);

  // The mouse goes away (and with it the clip): visible at once, relative off 100 ms later.
  d.answer = PointerProbe{true, kScreen, kScreen, std::nullopt};
  d.published.clear();
  d.cursor = std::pair{400, 350};
  const auto before = d.ms();
  d.run_until(700ms);
  const auto p = d.publications();
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0], (Publication{before + 10, 1, 0, 1}));
  const auto off = std::find_if(p.begin(), p.end(), [](auto& x) { return x.relative == 0; });
  ASSERT_NE(off, p.end());
  EXPECT_EQ(off->at_ms, before + 110);
  // Positions come from polling, relative to the captured output.
  EXPECT_EQ(d.state->published().x, 300);
  EXPECT_EQ(d.state->published().y, 300);
}

TEST(PointerMode, ForegroundSwitchClearsTheWarp) {
  Desk d;
  d.answer.foreground =
      ForegroundWindow{1, Rect{0, 0, 800, 600}, false, false, kScreen, kScreen, "game"};
  d.capture(960, 540, false);
  int pass = 0;
  d.run_until(400ms, [&] {
    d.cursor = (pass++ % 2 == 0) ? std::pair{960, 540} : std::pair{975, 548};
  });
  ASSERT_EQ(d.relative(), 1);
  d.answer.foreground->handle = 2;
  d.cursor = std::pair{100, 100};
  d.run_until(600ms);
  EXPECT_EQ(d.relative(), 0);
}

TEST(PointerMode, ChangesShorterThanTheHysteresisNeverCommit) {
  Desk d;
  d.answer.clip = Rect{100, 100, 900, 700};
  d.capture(10, 10, true);
  int pass = 0;
  // Capture shows and hides the pointer every 50 ms over a clipping program.
  d.run_until(2000ms, [&] {
    if (pass++ % 5 == 0) d.capture(10, 10, (pass / 5) % 2 == 0);
  });
  for (const auto& p : d.publications()) EXPECT_EQ(p.relative, 0) << p;
}

TEST(PointerMode, PositionsOutsideSixteenBits) {
  Desk d;
  d.capture(40000, -40000, true);
  EXPECT_EQ(d.state->published().x, 32767);
  EXPECT_EQ(d.state->published().y, 32767);
  d.capture(-32768, 32767, true);
  EXPECT_EQ(d.state->published().x, -32768);
  EXPECT_EQ(d.state->published().y, 32767);
}

TEST(PointerMode, UpdateFigures) {
  Desk d;
  d.now_ns = 0;
  d.capture(1, 1, true);
  d.now_ns = 5;
  d.capture(1, 1, true);
  d.now_ns = 9;
  d.capture(2, 1, true);
  auto f = d.state->take_figures();
  EXPECT_EQ(f.updates, 3u);
  EXPECT_EQ(f.changes, 2u);
  EXPECT_EQ(f.first_change, 1u) << "a change at time 0 is recorded as 1";
  EXPECT_EQ(f.latest_change, 9u);
  d.now_ns = 20;
  d.capture(2, 1, false);
  f = d.state->figures();
  EXPECT_EQ(f.first_change, 20u);
  EXPECT_EQ(f.changes, 3u);
}

TEST(PointerModeLog, OneRecordPerReasonAndSecond) {
  const PointerModeTuple visible{true};
  const PointerModeTuple none{};
  PointerModeTuple visible_rel{true};
  visible_rel.relative = true;
  PointerModeTuple none_rel{};
  none_rel.relative = true;
  const struct {
    std::uint64_t at_ms;
    PointerModeTuple observed;
    std::optional<std::pair<std::string, std::uint64_t>> record;  // reason, suppressed
  } steps[] = {
      {0, visible, std::pair{"visible", 0}},  // the first record is never held back
      {100, none, std::pair{"none", 0}},
      {200, visible, {}},  // "visible" was written 200 ms ago: held back
      {300, visible, {}},
      {1000, visible, std::pair{"visible", 1}},  // its second has passed and it still holds
      {1100, none, std::pair{"none", 0}},
      {1200, visible_rel, std::pair{"visible", 0}},  // the relative mode changed
      {1300, none_rel, {}},
      {1400, visible_rel, {}},  // back to what was written last
      {2500, visible_rel, {}},
      {2600, none, std::pair{"none", 1}},
  };
  PointerModeLogLimiter lim;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    const auto r = lim.consider(s.observed, s.at_ms);
    ASSERT_EQ(r.has_value(), s.record.has_value());
    if (r) {
      EXPECT_EQ(r->reason, s.record->first);
      EXPECT_EQ(r->suppressed, s.record->second);
    }
  }
}

TEST(PointerModeLog, Reasons) {
  PointerModeTuple t;
  EXPECT_STREQ(pointer_mode_reason(t), "none");
  t.fullscreen = true;
  EXPECT_STREQ(pointer_mode_reason(t), "none") << "full screen counts only when moved";
  t.moved = true;
  EXPECT_STREQ(pointer_mode_reason(t), "fullscreen");
  t.warp = true;
  EXPECT_STREQ(pointer_mode_reason(t), "warp");
  t.clipped = true;
  EXPECT_STREQ(pointer_mode_reason(t), "clip");
  t.visible = true;
  EXPECT_STREQ(pointer_mode_reason(t), "visible");
  EXPECT_EQ(rect_text(Rect{-1920, 0, 0, 1080}), "-1920,0-0,1080");
  EXPECT_EQ(rect_text(std::nullopt), "-");
}

}  // namespace
}  // namespace zv::input
