/*
 * Drives the panel's runtime step by step on the test's own thread. Reports, wishes, extents and
 * closes are queued as jobs that wait until run_queued, which returns how many it ran. A slide or
 * a drag is handed to a spawner that stores its body, so the fixture's tests choose when it runs;
 * its end comes back as one more job and needs another run_queued. A fake window layer records the
 * effects and a fake clock advances only when a motion pauses, so no test waits in real time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "corvane/panel/runtime.hpp"
#include "zv/app/log.hpp"

namespace corvane::panel {
namespace {

using namespace std::chrono_literals;
using zv::client_shell::ViewerRect;
using zv::client_shell::ViewerWindowState;

// The panel window as a list of what was done to it.
class FakeLayer final : public PanelWindowLayer {
 public:
  bool exists() override { return made; }
  std::expected<void, std::string> create() override {
    // Counted before the failure check, so creates is the number of attempts, not of windows made.
    ++creates;
    if (fail_create) return std::unexpected(std::string("no display"));
    made = true;
    return {};
  }
  void destroy() override {
    made = false;
    log.push_back("destroy");
  }
  std::optional<XWindowId> native_handle() override {
    return made ? std::optional<XWindowId>(0x500) : std::nullopt;
  }
  void set_position(std::int32_t x, std::int32_t y) override {
    pos = {x, y};
    // Counts every call, even one that repeats the same position; the extent and drag tests rely
    // on that to tell one placement from two.
    ++moves;
  }
  void set_size(std::uint32_t w, std::uint32_t h) override { size = {w, h}; }
  void show_without_activation() override {
    is_visible = true;
    log.push_back("show");
  }
  void hide() override {
    is_visible = false;
    log.push_back("hide");
  }
  std::optional<bool> visible() override { return is_visible; }
  std::optional<std::int32_t> y() override { return pos.y; }
  void set_click_through(bool on) override {
    // Only changes are logged, so setting the same value twice leaves no second entry.
    if (on != through) log.push_back(on ? "through on" : "through off");
    through = on;
  }
  // With no displays listed the scale is 1.0, so the fixture's 1920x1080 monitor gives x 260,
  // shown y 16, width 1400 and height 64.
  std::vector<DisplayScale> displays() override { return {}; }
  void emit_ui(std::string_view kind) override { emitted.emplace_back(kind); }
  std::expected<std::vector<std::string>, std::string> choose_files(bool,
                                                                    const std::string&) override {
    return std::vector<std::string>{};
  }
  void emit_notice(std::string_view) override {}
  std::optional<std::pair<double, double>> pointer() override { return pointer_at; }
  // Each true answer uses up one step: held_steps = 2 answers true, true, then false. The first
  // check keeps the counter from going below zero.
  bool primary_button_held() override { return held_steps > 0 && held_steps-- > 0; }

  bool made = false, fail_create = false, is_visible = false, through = false;
  int held_steps = 0;
  int creates = 0, moves = 0;
  Point pos;
  std::pair<std::uint32_t, std::uint32_t> size;
  std::vector<std::string> log, emitted;
  std::optional<std::pair<double, double>> pointer_at;
};

// Time moves only when a motion pauses.
class FakeClock final : public MotionClock {
 public:
  TimePoint now() override { return t; }
  bool pause(std::stop_token, std::chrono::milliseconds d) override {
    t += d;
    return true;
  }
  // Starts at the epoch, so time_since_epoch() is the total time spent in pauses.
  TimePoint t{};
};

// The callbacks capture this, so a Fixture must stay where it was built. The members the runtime
// uses are declared before it: they exist when it is created and are destroyed after it.
struct Fixture {
  std::shared_ptr<FakeLayer> layer = std::make_shared<FakeLayer>();
  FakeClock clock;
  bool enabled = true;
  std::deque<std::move_only_function<void(std::stop_token)>> motions;
  std::shared_ptr<Runtime> rt = Runtime::manual(
      layer, PanelEnv{.enabled = [this] { return enabled; }, .compact_bar = [] { return false; }},
      clock, [this](std::string, std::move_only_function<void(std::stop_token)> body) {
        motions.push_back(std::move(body));
        // An empty thread handle reports a successful start although nothing is running; the body
        // waits in motions.
        return std::expected<zv::runtime::EdgeThread, std::string>(zv::runtime::EdgeThread{});
      });

  static ViewerWindow viewer(std::optional<ViewerWindowState> state = ViewerWindowState::Shown) {
    ViewerWindow w;
    w.hwnd = 0x700;
    w.monitor = ViewerRect{0, 0, 1920, 1080};
    w.state = state;
    return w;
  }
  // The next motion thread, run to its end on this thread.
  void run_motion() {
    // Taken out of the queue before it runs, so the body outlives its queue entry. The queue must
    // not be empty, and the default stop token never requests a stop, so a motion has to end for a
    // reason of its own.
    auto body = std::move(motions.front());
    motions.pop_front();
    body(std::stop_token{});
  }
  int shows() const {
    return static_cast<int>(std::count(layer->log.begin(), layer->log.end(), "show"));
  }
};

TEST(PanelRuntime, TheFirstReportCreatesTheHiddenWindowAboveTheRegion) {
  Fixture f;
  ViewerWindow no_monitor = Fixture::viewer();
  // A report without a monitor is dropped whole. One without the viewer's handle still creates and
  // places the window, but leaves both handles at 0 until a complete report arrives.
  no_monitor.monitor.reset();
  f.rt->queue_window_report(no_monitor);
  f.rt->run_queued();
  EXPECT_EQ(f.layer->creates, 0) << "no monitor: no window";
  EXPECT_FALSE(f.rt->fields().window) << "and the record is untouched";

  ViewerWindow no_hwnd = Fixture::viewer();
  no_hwnd.hwnd.reset();
  f.rt->queue_window_report(no_hwnd);
  f.rt->run_queued();
  EXPECT_EQ(f.layer->creates, 1);
  EXPECT_EQ(f.layer->pos, (Point{260, -64})) << "hidden just above the region";
  EXPECT_EQ(f.layer->size, (std::pair<std::uint32_t, std::uint32_t>{1400, 64}));
  EXPECT_EQ(f.rt->panel_hwnd(), 0u) << "without the viewer's handle the handles stay unset";
  EXPECT_FALSE(f.layer->is_visible);

  f.rt->queue_window_report(Fixture::viewer());
  f.rt->run_queued();
  EXPECT_EQ(f.layer->creates, 1) << "the window is reused";
  EXPECT_EQ(f.rt->panel_hwnd(), 0x500u);
  EXPECT_EQ(f.rt->viewer_hwnd(), 0x700u);
}

TEST(PanelRuntime, AFailedCreationIsRetriedByTheNextReport) {
  Fixture f;
  f.layer->fail_create = true;
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->run_queued();
  EXPECT_TRUE(f.rt->fields().window) << "the report is kept";
  EXPECT_EQ(f.layer->moves, 0) << "no placement after a failure";
  f.layer->fail_create = false;
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->run_queued();
  // Two attempts, the failed one and the retry; the first report was kept but did not trigger a
  // creation again by itself.
  EXPECT_EQ(f.layer->creates, 2);
  EXPECT_TRUE(f.layer->made);
}

TEST(PanelRuntime, ShownOnlyWhenReadyWantedEnabledAndNotMinimized) {
  Fixture f;
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->queue_panel_visible(true);
  f.rt->run_queued();
  EXPECT_TRUE(f.motions.empty()) << "before panel_ready nothing is shown";
  // The earlier wish to be visible is remembered, so once the page is ready another report is
  // enough to start the slide.
  f.rt->take_ready([](std::vector<std::string>) { return 0; });
  f.rt->queue_window_report(Fixture::viewer());  // the next decision
  f.rt->run_queued();
  ASSERT_EQ(f.motions.size(), 1u) << "the slide in";
  EXPECT_EQ(f.layer->log.back(), "through on") << "the slide lets the mouse pass";
  f.run_motion();
  // The body only moves the window and queues its finish. Until that job runs, click-through is
  // still on.
  f.rt->run_queued();  // its finish
  EXPECT_EQ(f.layer->pos, (Point{260, 16}));
  EXPECT_TRUE(f.layer->is_visible);
  EXPECT_FALSE(f.layer->through);

  // Minimized: hidden at once, no slide; restored: slid in again.
  f.rt->queue_window_report(Fixture::viewer(ViewerWindowState::Minimized));
  f.rt->run_queued();
  EXPECT_TRUE(f.motions.empty());
  EXPECT_FALSE(f.layer->is_visible);
  EXPECT_EQ(f.layer->pos, (Point{260, -64}));
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->run_queued();
  EXPECT_EQ(f.motions.size(), 1u);
  f.run_motion();
  f.rt->run_queued();
  // Switched off while shown: hidden without a slide at the next decision.
  f.enabled = false;
  // The wish is already true; queueing it again just forces a decision, which reads enabled
  // afresh.
  f.rt->queue_panel_visible(true);
  f.rt->run_queued();
  EXPECT_TRUE(f.motions.empty());
  EXPECT_FALSE(f.layer->is_visible);
}

TEST(PanelRuntime, FalseThenTrueWithinASlideFinishesOnce) {
  Fixture f;
  f.rt->take_ready([](std::vector<std::string>) { return 0; });
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->queue_panel_visible(true);
  f.rt->run_queued();
  f.run_motion();
  f.rt->run_queued();
  const int shown_before = f.shows();

  // Both wishes are queued before any slide body runs, so two slides are started and the first is
  // already outdated when it gets its turn.
  f.rt->queue_panel_visible(false);
  f.rt->queue_panel_visible(true);
  f.rt->run_queued();
  ASSERT_EQ(f.motions.size(), 2u);
  f.run_motion();  // the slide out: stopped at its first frame by the newer decision
  f.run_motion();  // the slide in
  EXPECT_EQ(f.rt->run_queued(), 1u) << "only the newer slide queues its finish";
  EXPECT_EQ(f.shows(), shown_before + 1) << "one effective finish";
  EXPECT_EQ(f.layer->pos, (Point{260, 16}));
  // The finish of the slide out would have hidden the window, so a single "hide" here would mean
  // the outdated slide still completed.
  EXPECT_EQ(std::count(f.layer->log.begin(), f.layer->log.end(), "hide"), 0);
}

TEST(PanelRuntime, ACloseDuringASlideEndsItWithoutFinish) {
  Fixture f;
  f.rt->take_ready([](std::vector<std::string>) { return 0; });
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->queue_panel_visible(true);
  f.rt->run_queued();
  ASSERT_EQ(f.motions.size(), 1u);
  // Neither of these two states queues a job at all, which is why run_queued returns 0.
  f.rt->queue_panel_close(session::ViewerSessionState::connected, true);
  f.rt->queue_panel_close(session::ViewerSessionState::connecting, true);
  EXPECT_EQ(f.rt->run_queued(), 0u) << "a live status or one with its contract keeps the panel";
  // A closed session takes the window down even with the contract flag true; for connecting, the
  // flag decides.
  f.rt->queue_panel_close(session::ViewerSessionState::closed, true);
  f.rt->run_queued();
  EXPECT_FALSE(f.layer->made);
  const auto after_close = f.layer->log.size();
  // The slide's body was stored before the close and runs only now. It must notice that it is
  // outdated, log nothing on the layer and queue no finish.
  f.run_motion();
  EXPECT_EQ(f.rt->run_queued(), 0u);
  EXPECT_EQ(f.layer->log.size(), after_close) << "no reposition for the stopped slide";
  const auto fields = f.rt->fields();
  EXPECT_FALSE(fields.window || fields.ready || fields.shown || fields.click_through);
  EXPECT_EQ(f.rt->panel_hwnd(), 0u);
  // The window is already gone: the job still runs, but destroy is not called a second time.
  f.rt->queue_panel_close(session::ViewerSessionState::connecting, false);
  EXPECT_EQ(f.rt->run_queued(), 1u) << "connecting without a contract closes too";
  EXPECT_EQ(std::count(f.layer->log.begin(), f.layer->log.end(), "destroy"), 1);
}

TEST(PanelRuntime, UiKindsWaitForThePageUpTo32) {
  Fixture f;
  // Queues one "edge" followed by 32 "activity". As 32 remain and "edge" is still in front, it is
  // the newest kind that is dropped when the list is full.
  for (int i = 0; i < 33; ++i) f.rt->queue_panel_ui(i == 0 ? "edge" : "activity");
  f.rt->run_queued();
  // take_ready passes the waiting kinds to the callback and returns the callback's result. It also
  // empties the list, so the next call gets none.
  auto pending = f.rt->take_ready([](std::vector<std::string> p) { return p; });
  ASSERT_EQ(pending.size(), 32u);
  EXPECT_EQ(pending.front(), "edge");
  EXPECT_TRUE(f.rt->take_ready([](std::vector<std::string> p) { return p; }).empty())
      << "a second panel_ready has none";
  f.rt->queue_panel_ui("panel_toggle");
  f.rt->run_queued();
  EXPECT_EQ(f.layer->emitted, std::vector<std::string>{"panel_toggle"}) << "ready: straight on";
  f.enabled = false;
  f.rt->queue_panel_ui("edge");
  f.rt->run_queued();
  EXPECT_EQ(f.layer->emitted.size(), 1u) << "the panel switched off gets none";
}

// A viewer that shows the panel page itself: each call gets one reply line in the worker's
// order, its ready call takes the queued kinds and marks the page hosted, and later kinds go to
// the viewer; a line the viewer cannot take leaves only a debug record.
TEST(PanelRuntime, AViewerHostedPageIsAnsweredOneLinePerCall) {
  std::vector<std::string> records;
  auto dispatcher =
      zv::app::log::make_dispatcher(*zv::app::log::Filter::parse("corvane_lib=debug"),
                                    [&](std::string_view l) { records.emplace_back(l); });
  zv::app::log::ScopedDispatch scope{dispatcher};

  auto layer = std::make_shared<FakeLayer>();
  FakeClock clock;
  bool enabled = true, viewer_takes = true;
  std::vector<std::string> lines, actions;
  // Declared ahead of the callbacks because hosted_ready captures it by reference; it is assigned
  // below, before any queued call can use it.
  std::shared_ptr<Runtime> rt;
  PanelEnv env{.enabled = [&] { return enabled; }, .compact_bar = [] { return false; }};
  env.hosted_action = [&](std::string action) -> std::expected<bool, std::string> {
    actions.push_back(action);
    if (action == "audio") return true;
    if (action == "capture") return false;
    return std::unexpected(std::string("unknown panel action"));
  };
  env.hosted_ready = [&]() -> std::expected<nlohmann::json, std::string> {
    return rt->take_ready([](std::vector<std::string> pending) {
      return nlohmann::json{{"pending", pending}, {"enabled", true}};
    });
  };
  // A false result tells the runtime that the line was not taken.
  env.write_line = [&](std::string_view line) {
    if (!viewer_takes) return false;
    lines.emplace_back(line);
    return true;
  };
  // The real spawner is enough here: the test queues no window report and starts no drag, so no
  // motion begins.
  rt = Runtime::manual(layer, std::move(env), clock, edge_thread_spawner());

  enabled = false;
  rt->queue_panel_ui("panel_toggle");  // switched off: not even queued
  rt->run_queued();
  enabled = true;
  rt->queue_panel_ui("edge");
  rt->queue_panel_ui("activity");
  rt->queue_viewer_panel_call(1, "panel_ready", "{}");
  rt->queue_viewer_panel_call(2, "panel_action", R"({"action":"audio"})");
  rt->queue_viewer_panel_call(3, "panel_action", R"({"action":5})");
  rt->queue_viewer_panel_call(4, "panel_visible", R"({"visible":true})");
  rt->queue_viewer_panel_call(5, "panel_action", R"({"action":"volume 101"})");
  rt->queue_viewer_panel_call(6, "panel_action", R"({"action":"capture"})");
  // Queued after the ready call, so it leaves as its own emit line, while the two kinds queued
  // before that call travel inside its reply.
  rt->queue_panel_ui("edge");
  rt->run_queued();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(panel reply 1 ok {"enabled":true,"pending":["edge","activity"]})",
                       "panel reply 2 ok true",
                       R"(panel reply 3 err "unknown panel call")",
                       R"(panel reply 4 err "unknown panel call")",
                       R"(panel reply 5 err "unknown panel action")",
                       "panel reply 6 ok false",
                       R"(panel emit panel-ui "edge")",
                   }));
  // Calls 3 and 4 are turned down before hosted_action is asked. "volume 101" does reach it, and
  // its error becomes the text of reply 5.
  EXPECT_EQ(actions, (std::vector<std::string>{"audio", "volume 101", "capture"}));
  EXPECT_TRUE(rt->fields().hosted);
  EXPECT_TRUE(rt->fields().ready);
  EXPECT_TRUE(layer->emitted.empty()) << "hosted: nothing to the panel window";
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) {
                            return r.find("панель в клиенте: страница готова") != r.npos;
                          }),
            1);

  // A viewer that takes no line (contract 1, no viewer): one debug record per line, not kept.
  viewer_takes = false;
  rt->queue_viewer_panel_call(7, "panel_action", R"({"action":"audio"})");
  rt->queue_panel_ui("edge");
  rt->run_queued();
  viewer_takes = true;
  rt->queue_viewer_panel_call(8, "panel_action", R"({"action":"capture"})");
  rt->run_queued();
  EXPECT_EQ(lines.back(), "panel reply 8 ok false") << "the lines refused are not sent later";
  // Seven lines from the first round plus reply 8. Reply 7 and the "edge" emit were refused, which
  // also accounts for the two debug records below.
  EXPECT_EQ(lines.size(), 8u);
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const std::string& r) {
                            return r.find("панель в клиенте: строка не отправлена — клиента нет") !=
                                   r.npos;
                          }),
            2);

  // The session's end clears the mark: the next page is the panel window's until it calls.
  rt->close_panel_window(std::chrono::steady_clock::now());
  EXPECT_FALSE(rt->fields().hosted);
}

TEST(PanelRuntime, ExtentsPlaceOncePerChangeAndWaitForADrag) {
  Fixture f;
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->run_queued();
  const int moves = f.layer->moves;
  f.rt->queue_panel_extent(100);
  f.rt->queue_panel_extent(100);
  f.rt->run_queued();
  EXPECT_EQ(f.layer->moves, moves + 1) << "one extent twice: one placement";
  // 64 + 100 = 164, and the hidden place moves up with the height, to 0 - 164 = -164.
  EXPECT_EQ(f.layer->size.second, 164u);
  EXPECT_EQ(f.layer->pos.y, -164);

  // A drag owns the window: extents wait; it follows the pointer while the button is held,
  // and its end puts the panel back in its place.
  ASSERT_TRUE(f.rt->start_panel_drag({500, 20}, {260, 16}));
  f.rt->queue_panel_extent(0);
  f.rt->run_queued();
  EXPECT_EQ(f.layer->size.second, 164u) << "no placement during the drag";
  f.layer->held_steps = 2;
  f.layer->pointer_at = {510.4, 29.5};
  const int before = f.layer->moves;
  f.run_motion();
  EXPECT_EQ(f.layer->moves, before + 2) << "one move per step while held";
  // 260 + (510.4 - 500) = 270.4, rounded to 270, and 16 + (29.5 - 20) = 25.5, rounded to 26.
  EXPECT_EQ(f.layer->pos, (Point{270, 26}));
  f.rt->run_queued();
  EXPECT_FALSE(f.rt->fields().dragging);
  // The extent of 0 that arrived during the drag takes effect now. The panel was not shown, so its
  // place is the hidden one.
  EXPECT_EQ(f.layer->size.second, 64u) << "the end of the drag places the panel again";
  EXPECT_EQ(f.layer->pos, (Point{260, -64}));
}

TEST(PanelRuntime, ADragWithTheButtonNeverReleasedEndsAfterAMinute) {
  Fixture f;
  f.rt->queue_window_report(Fixture::viewer());
  f.rt->run_queued();
  // Far more steps than the drag can use, so the time limit must end it and not the button.
  f.layer->held_steps = 1'000'000;
  ASSERT_TRUE(f.rt->start_panel_drag({0, 0}, {260, -64}));
  f.run_motion();
  // The fake clock began at zero and moved only through the drag's pauses, so this is exactly how
  // long the drag lasted.
  EXPECT_EQ(f.clock.t.time_since_epoch(), std::chrono::milliseconds(60'000));
  EXPECT_EQ(f.rt->run_queued(), 1u);
  EXPECT_FALSE(f.rt->fields().dragging);
}

}  // namespace
}  // namespace corvane::panel
