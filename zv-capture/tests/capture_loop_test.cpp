// The capture loop over a scripted duplication and a clock that only moves when the loop
// waits or acquires: every wait and every event is seen exactly.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "zv/capture/capture_loop.hpp"

namespace zv::capture {
namespace {

using namespace std::chrono_literals;
using Ev = CaptureEvent;
using ms = std::chrono::milliseconds;

// Time starts at one second and moves by exactly the length of each completed sleep. The scripted
// duplication adds 1 ms per acquire or recovery, so durations can be compared for equality.
struct VirtualClock : CaptureClock {
  MonoNs t = 1'000'000'000;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_sleep;  // called before each sleep
  MonoNs now_ns() override { return t; }
  bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) override {
    // The hook runs before the stop check. A hook that requests a stop therefore cancels this very
    // sleep: it returns false, is not recorded, and time stands still.
    if (on_sleep) on_sleep();
    if (stop.stop_requested()) return false;
    sleeps.push_back(d);
    t += static_cast<MonoNs>(d.count());
    return true;
  }
};

struct CaptureLoopTestSender : CaptureSender {
  std::size_t room = 100;
  bool gone = false;
  std::vector<Ev> sent;
  Result try_send(Ev& e) override {
    // Gone is tested before Full, so a vanished consumer is reported even when there is no room.
    if (gone) return Result::Gone;
    if (room == 0) return Result::Full;
    --room;
    // The event is moved from only when it is sent. After Full or Gone the caller still owns an
    // intact event and can offer it again.
    sent.push_back(std::move(e));
    return Result::Sent;
  }
  // The deadline is ignored: there is one attempt, and a full channel becomes TimedOut without
  // moving the virtual clock.
  Result send_until(Ev& e, MonoNs) override {
    const Result r = try_send(e);
    return r == Result::Full ? Result::TimedOut : r;
  }
  // Joins the names of the sent events with spaces, so a test can check both order and number with
  // one string.
  std::string names() const {
    std::string s;
    for (const Ev& e : sent) s += std::string(s.empty() ? "" : " ") + std::string(e.name());
    return s;
  }
};

// A duplication that plays a script; when the script ends it asks the loop to stop.
struct ScriptedDuplication : DesktopDuplication {
  VirtualClock& clock;
  std::stop_source& stop;
  // Answers are used up from the front. An empty queue has a meaning too: next asks for a stop and
  // returns Idle, while recover and switch_display succeed.
  std::deque<std::expected<Ev, CaptureError>> nexts;
  std::deque<std::expected<void, CaptureError>> recovers;
  std::deque<std::expected<void, CaptureError>> switches;
  // One entry is added per call of next, so the size also tells how often the loop tried to
  // acquire.
  std::vector<std::chrono::nanoseconds> timeouts;
  CaptureGeometry geom{1920, 1080, 60000, Rotation::None, PixelFormat::Bgra8};
  // Takes effect only when a recovery succeeds; a failed attempt leaves the geometry as it was.
  std::optional<CaptureGeometry> geom_after_recover;
  std::uint8_t disp = 0;
  int recover_calls = 0;
  bool held = false;
  std::vector<bool> held_at_next;  // whether frames were held at each `next`
  std::function<void()> on_next;   // before each `next` answers

  ScriptedDuplication(VirtualClock& c, std::stop_source& s) : clock(c), stop(s) {}

  // The flag is merely recorded. The script goes on handing out frames while they are held, which
  // lets a test push more frames at the loop than a holding duplication should.
  void hold_frames(bool hold) override { held = hold; }
  std::expected<Ev, CaptureError> next(std::chrono::nanoseconds timeout) override {
    timeouts.push_back(timeout);
    // The timeout and the held state are noted before the hook runs, so a change made by the hook
    // shows up in the next entry at the earliest.
    held_at_next.push_back(held);
    if (on_next) on_next();
    clock.t += 1'000'000;
    if (nexts.empty()) {
      stop.request_stop();
      // Stop is requested but an event is still returned, and the loop handles it. This is why
      // many expected name lists end in one more Idle than the test queued.
      return Ev{Ev::Idle{}};
    }
    auto e = std::move(nexts.front());
    nexts.pop_front();
    return e;
  }
  // Each attempt costs 1 ms of virtual time whether it succeeds or fails, and this time is part of
  // the recovery time the loop records.
  std::expected<void, CaptureError> recover() override {
    ++recover_calls;
    clock.t += 1'000'000;
    if (recovers.empty()) {
      if (geom_after_recover) geom = *geom_after_recover;
      return {};
    }
    auto r = std::move(recovers.front());
    recovers.pop_front();
    if (r && geom_after_recover) geom = *geom_after_recover;
    return r;
  }
  std::expected<void, CaptureError> switch_display(std::uint8_t d) override {
    if (switches.empty()) {
      disp = d;
      // The width changes along with the display, so a test can tell that the new geometry was
      // published. A scripted failure changes neither.
      geom.width = 1280;
      return {};
    }
    auto r = std::move(switches.front());
    switches.pop_front();
    return r;
  }
  CaptureGeometry geometry() const override { return geom; }
  std::uint8_t display() const override { return disp; }
  const std::string& output_name() const override { return name; }
  std::shared_ptr<FrameDevice> device() const override { return nullptr; }
  std::shared_ptr<TexturePool> pool() const override { return nullptr; }
  std::string name = "test";
};

// Each frame carries two dirty rectangles, so the dirty_rects counter must be twice the number of
// frames.
Ev capture_loop_frame(std::uint32_t seq, bool full = false) {
  Ev::Frame f;
  f.sequence = seq;
  f.dirty = {{0, 0, 4, 4}, {8, 8, 2, 2}};
  f.full_damage = full;
  return {std::move(f)};
}

// Hands the loop a duplication that the test keeps looking at after the loop released it.
struct Borrowed : DesktopDuplication {
  // A plain reference: run_capture_loop takes ownership of the wrapper and destroys it, while the
  // scripted object stays alive for the checks. The wrapped object must outlive the loop.
  DesktopDuplication& d;
  explicit Borrowed(DesktopDuplication& dd) : d(dd) {}
  std::expected<Ev, CaptureError> next(std::chrono::nanoseconds t) override { return d.next(t); }
  std::expected<void, CaptureError> recover() override { return d.recover(); }
  std::expected<void, CaptureError> switch_display(std::uint8_t n) override {
    return d.switch_display(n);
  }
  void hold_frames(bool hold) override { d.hold_frames(hold); }
  CaptureGeometry geometry() const override { return d.geometry(); }
  std::uint8_t display() const override { return d.display(); }
  const std::string& output_name() const override { return d.output_name(); }
  std::shared_ptr<FrameDevice> device() const override { return d.device(); }
  std::shared_ptr<TexturePool> pool() const override { return d.pool(); }
};

// Everything one loop run needs, with its own registries so that runs do not see each other's
// losses. The duplication is declared last because it keeps references to the clock and the stop
// source above it.
struct LoopRig {
  VirtualClock clock;
  std::stop_source stop;
  CaptureLoopTestSender sender;
  CaptureShared shared;
  CaptureRegistry registry;
  CaptureLossRegistry losses;
  CaptureOpts opts;
  ScriptedDuplication dup{clock, stop};

  void run() {
    // The published geometry starts equal to the duplication's, so a later difference comes from a
    // recovery or a display switch.
    shared.set_geometry(dup.geom);
    // The opener is left empty because the duplication is handed over ready-made. The loop runs on
    // the calling thread and returns when it ends, so the checks after run() need no
    // synchronisation.
    CaptureLoopEnv env{opts, shared, sender, clock, stop.get_token(), {}, registry, losses};
    run_capture_loop(env, std::make_unique<Borrowed>(dup));
  }
};

// --- Decisions ------------------------------------------------------------------------------

TEST(CaptureOpen, RetryDelaysAndBudget) {
  // The delay starts at 10 ms and doubles per attempt up to 250 ms: attempt 4 gives 160 ms, and
  // attempt 5 would give 320 ms but is capped.
  const CaptureOpts o;
  const auto access = CaptureError::access_lost("DuplicateOutput1", 1, "");
  std::vector<ms> delays;
  for (std::uint32_t a = 0; a < 8; ++a)
    delays.push_back(std::chrono::duration_cast<ms>(open_retry(a, 0ns, access, o).delay));
  EXPECT_EQ(delays,
            (std::vector<ms>{ms(10), ms(20), ms(40), ms(80), ms(160), ms(250), ms(250), ms(250)}));
  EXPECT_EQ(open_retry(200, 0ns, access, o).delay, 250ms);  // the shift saturates
  // A lost device ends the opening at the first failure, while a secure desktop is worth waiting
  // for.
  EXPECT_TRUE(open_retry(0, 0ns, CaptureError::device_lost("x", 1, ""), o).give_up);
  EXPECT_FALSE(open_retry(0, 0ns, CaptureError::secure_desktop("x", ""), o).give_up);
  // The coming delay counts against the budget of ten seconds: 9800 + 250 ms would pass it, so
  // opening gives up now. 9750 + 250 ms lands exactly on it and is still allowed.
  const OpenRetry late = open_retry(9, 9800ms, access, o);
  EXPECT_TRUE(late.give_up);
  EXPECT_TRUE(late.budget_spent);
  EXPECT_FALSE(open_retry(9, 9750ms, access, o).give_up);
}

// The attempt counts follow from the delays. The first five waits add up to 310 ms and each later
// one is 250 ms, so attempt 17 falls at 310 + 11 * 250 = 3060 ms, the first one after 3 s. With a
// lasting access loss attempt 44 falls at 9810 ms, and another 250 ms would pass the budget.
TEST(CaptureOpen, RetriesWhileTheDesktopIsSwitched) {
  struct Case {
    const char* name;
    CaptureError error;
    ms fails_for;
    bool opens;
    std::size_t attempts;
  } cases[] = {
      {"secure desktop for 3 s", CaptureError::secure_desktop("DuplicateOutput1", "UAC"), 3000ms,
       true, 17},
      {"access lost for good", CaptureError::access_lost("DuplicateOutput1", 1, ""), 60000ms, false,
       44},
      {"device lost", CaptureError::device_lost("DuplicateOutput1", 1, ""), 60000ms, false, 1},
  };
  for (const Case& c : cases) {
    VirtualClock clock;
    CaptureLoopTestSender sender;
    CaptureShared shared;
    std::stop_source stop;
    const MonoNs start = clock.t;
    std::size_t attempts = 0;
    CaptureLoopEnv env{
        CaptureOpts{},
        shared,
        sender,
        clock,
        stop.get_token(),
        [&](const CaptureOpts&)
            -> std::expected<std::unique_ptr<DesktopDuplication>, CaptureError> {
          ++attempts;
          // Opening fails until enough virtual time has passed since the start. Time moves only
          // through the waits of open_with_retries, so a retry loop that did not wait would never
          // get out.
          if (clock.t - start < static_cast<MonoNs>(ms(c.fails_for).count()) * 1'000'000)
            return std::unexpected(c.error);
          std::stop_source s;
          return std::make_unique<ScriptedDuplication>(clock, s);
        }};
    auto r = open_with_retries(env);
    EXPECT_EQ(r.has_value(), c.opens) << c.name;
    EXPECT_EQ(attempts, c.attempts) << c.name;
    if (!c.opens) {
      EXPECT_EQ(r.error().kind, c.error.kind) << c.name;
      EXPECT_LE(clock.t - start, 10'000'000'000u) << c.name << ": never past the budget";
    }
    // The device loss case never sleeps, so the indices below are valid only for the cases that
    // retried; those have at least six sleeps.
    if (!clock.sleeps.empty()) {
      EXPECT_EQ(clock.sleeps[0], 10ms);
      EXPECT_EQ(clock.sleeps[5], 250ms);
    }
  }
}

TEST(CaptureRecovery, CountedFailuresExhaustAfterDoublingWaits) {
  const CaptureOpts o;
  // The last argument is the time at which recovery starts. The clock stays at 0 throughout this
  // test, so the end can come only from the number of failures and not from a time budget.
  RecoveryCore core(o, false, CaptureError::device_lost("AcquireNextFrame", 1, ""), 0);
  std::vector<std::chrono::nanoseconds> waits;
  std::optional<CaptureError> end;
  // The calls go in pairs: ask for the delay, then report the failed attempt. The limit of ten
  // rounds keeps the test finite if the core never gives up.
  for (int i = 0; i < 10 && !end; ++i) {
    waits.push_back(std::get<std::chrono::nanoseconds>(core.next_delay(0)));
    end = core.on_failure(CaptureError::device_lost("recover", 5, "gone"), 0).fail;
  }
  // After a device loss the first attempt comes without a wait; then the waits double from 10 ms.
  // The fifth failure is the last, so there is no wait of 160 ms.
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{0ms, 10ms, 20ms, 40ms, 80ms}));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, CaptureError::Kind::RecoverExhausted);
  // The number field carries the count of attempts here, and the detail is the full message of the
  // last error, not its detail alone.
  EXPECT_EQ(end->number, 5u);
  EXPECT_EQ(end->detail, "GPU-устройство потеряно в recover (HRESULT 0x00000005): gone");

  // Errors that re-creating cannot cure end the recovery at once.
  for (CaptureError e :
       {CaptureError::unavailable("recover", "x"),
        CaptureError::not_currently_available("recover", "x"), CaptureError::unsupported_format(10),
        CaptureError::display_not_found(1, 0)}) {
    RecoveryCore c(o, false, CaptureError::access_lost("a", 1, ""), 0);
    c.next_delay(0);
    auto f = c.on_failure(e, 0);
    ASSERT_TRUE(f.fail.has_value());
    // The error keeps its own kind instead of being wrapped in RecoverExhausted, so the reader of
    // the result sees the real cause after a single attempt.
    EXPECT_EQ(f.fail->kind, e.kind);
  }
}

TEST(CaptureRecovery, SecureDesktopWarnsEveryTenMinutesAndNeverExhausts) {
  const CaptureOpts o;
  // Unlike a device loss, a secure desktop starts with a wait of 10 ms rather than an immediate
  // attempt.
  RecoveryCore core(o, false, CaptureError::secure_desktop("AcquireNextFrame", ""), 0);
  MonoNs t = 0;
  std::vector<std::pair<MonoNs, std::uint64_t>> warnings;  // (second, unreported)
  std::vector<std::chrono::nanoseconds> first_waits;
  // Twenty-five minutes leave room for the warnings at 0, 10 and 20 minutes but not for one at 30.
  // Every failure on the way must leave the recovery running.
  while (t < 25ull * 60 * 1'000'000'000) {
    auto d = std::get<std::chrono::nanoseconds>(core.next_delay(t));
    if (first_waits.size() < 7) first_waits.push_back(d);
    t += static_cast<MonoNs>(d.count());
    auto f = core.on_failure(CaptureError::secure_desktop("recover", "winlogon"), t);
    ASSERT_FALSE(f.fail.has_value());
    // Times are cut to whole seconds: the first failure, at 10 ms, counts as second 0. The second
    // value is the number of failures that passed without a warning since the last one.
    if (f.warn) warnings.emplace_back(t / 1'000'000'000, f.unreported);
  }
  EXPECT_EQ(first_waits,
            (std::vector<std::chrono::nanoseconds>{10ms, 20ms, 40ms, 80ms, 160ms, 250ms, 250ms}));
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0].first, 0u);
  EXPECT_EQ(warnings[0].second, 0u);
  EXPECT_EQ(warnings[1].first, 600u);
  EXPECT_EQ(warnings[2].first, 1200u);
  // Ten minutes of 250 ms waits: about 2400 silent failures in between.
  EXPECT_NEAR(static_cast<double>(warnings[1].second), 2400, 5);
  EXPECT_NEAR(static_cast<double>(warnings[2].second), 2400, 5);
}

TEST(CaptureRecovery, AGoneDisplayIsAwaitedForItsBudget) {
  // Two ways to lose a display are awaited alike: it went away during capture, or it is not found
  // while a switch slot is in use.
  for (bool slot : {false, true}) {
    const CaptureOpts o;
    const CaptureError first = slot ? CaptureError::display_not_found(1, 0)
                                    : CaptureError::display_gone("AcquireNextFrame", "x");
    RecoveryCore core(o, slot, first, 0);
    MonoNs t = 0;
    std::vector<ms> waits;
    for (;;) {
      auto d = core.next_delay(t);
      // The end comes from next_delay, not from on_failure: the failures never end this kind of
      // recovery, only the elapsed time does.
      if (auto* e = std::get_if<CaptureError>(&d)) {
        EXPECT_EQ(e->kind, CaptureError::Kind::RecoverExhausted);
        EXPECT_EQ(e->detail, first.message());
        break;
      }
      waits.push_back(std::chrono::duration_cast<ms>(std::get<std::chrono::nanoseconds>(d)));
      t += static_cast<MonoNs>(std::get<std::chrono::nanoseconds>(d).count());
      EXPECT_FALSE(core.on_failure(first, t).fail.has_value());
    }
    // Waits double from 50 ms up to 1000 ms. The first five make 1550 ms; with eight of 1000 ms
    // that is 9550 ms, so the last wait has to be cut to 450 ms to end at ten seconds.
    EXPECT_EQ(std::vector<ms>(waits.begin(), waits.begin() + 6),
              (std::vector<ms>{ms(50), ms(100), ms(200), ms(400), ms(800), ms(1000)}));
    EXPECT_EQ(t, 10'000'000'000u) << "the last wait ends exactly at the budget";
  }
  // Without a switch slot a missing display is not awaited.
  RecoveryCore no_slot(CaptureOpts{}, false, CaptureError::access_lost("a", 1, ""), 0);
  no_slot.next_delay(0);
  // The same error that was awaited above ends this recovery at the first failure, because the
  // second constructor argument is false.
  EXPECT_TRUE(no_slot.on_failure(CaptureError::display_not_found(1, 0), 0).fail.has_value());
}

TEST(CaptureLossNotice, StreamingStateAndText) {
  using S = StreamingState;
  struct Case {
    S before, now, want;
  } cases[] = {
      {S::True, S::False, S::True},       {S::False, S::False, S::False},
      {S::False, S::True, S::True},       {S::True, S::Unknown, S::True},
      {S::False, S::Unknown, S::Unknown}, {S::Unknown, S::True, S::True},
      {S::Unknown, S::False, S::Unknown}, {S::Unknown, S::Unknown, S::Unknown},
  };
  // One True reading before or after the loss is enough for True. False needs both readings to be
  // False, because an unknown reading could hide a running stream.
  for (const Case& c : cases) EXPECT_EQ(streaming_at_loss(c.before, c.now), c.want);

  // The id and the streaming state are appended as separate words after the message, which is the
  // form that parse_capture_loss_id reads back.
  EXPECT_EQ(
      loss_notice_text(CaptureError::access_lost("AcquireNextFrame", hresult::kAccessLost, "x"), 42,
                       S::Unknown),
      "захват потерял доступ к выводу (код 0x887a0026) в AcquireNextFrame: x capture_loss_id=42 "
      "capture_loss_streaming=unknown");
  // Without an HRESULT (a closed duplication) and for other kinds: the text alone.
  EXPECT_EQ(loss_notice_text(CaptureError::access_lost("next", 0, "x"), 1, S::True),
            "захват потерял доступ к выводу (код 0x00000000) в next: x");
  EXPECT_EQ(loss_notice_text(CaptureError::device_lost("a", 5, "x"), 1, S::True),
            "GPU-устройство потеряно в a (HRESULT 0x00000005): x");
}

// --- The loop -------------------------------------------------------------------------------

TEST(CaptureLoop, AFullChannelNeverBlocksAndIdleOnlyFlushes) {
  LoopRig rig;
  // Nothing can be sent during the whole run, so the counters below show what the loop keeps
  // waiting and what it drops.
  rig.sender.room = 0;
  rig.dup.nexts.push_back(capture_loop_frame(1, true));
  rig.dup.nexts.push_back(Ev{Ev::Idle{}});
  rig.dup.nexts.push_back(capture_loop_frame(2));
  rig.dup.nexts.push_back(capture_loop_frame(3));
  rig.run();
  // With events waiting, each acquire waits at most 1 ms.
  ASSERT_GE(rig.dup.timeouts.size(), 4u);
  // Nothing is waiting before the first acquire, so it gets the full timeout from the options.
  EXPECT_EQ(rig.dup.timeouts[0], rig.opts.acquire_timeout);
  for (std::size_t i = 1; i < rig.dup.timeouts.size(); ++i) EXPECT_EQ(rig.dup.timeouts[i], 1ms);
  const CaptureStats& s = *rig.shared.stats;
  EXPECT_EQ(s.frames, 3u);
  EXPECT_EQ(s.full_damage_frames, 1u);
  // Three frames with two rectangles each. The evicted frame is counted as well, so the counters
  // describe what was captured and not what was delivered.
  EXPECT_EQ(s.dirty_rects, 6u);
  EXPECT_EQ(s.evicted_frames, 1u);  // F1 of F1 F2 F3
  EXPECT_EQ(s.idle_events, 0u);     // the idle only flushed

  // An idle with nothing waiting is passed on and counted.
  LoopRig quiet;
  quiet.dup.nexts.push_back(Ev{Ev::Idle{}});
  quiet.run();
  // One Idle is from the queue and the other is the answer that ends the script.
  EXPECT_EQ(quiet.sender.names(), "Idle Idle");
  EXPECT_EQ(quiet.shared.stats->idle_events, 2u);
}

TEST(CaptureLoop, NoNewFrameIsTakenWhileAFrameWaitsForTheFullChannel) {
  // Room for two: the third frame waits here, and no frame is taken until it has gone on (its
  // pool slot and the queued frames' would otherwise go to newer frames). Pointer events and
  // idle turns go on meanwhile.
  LoopRig rig;
  rig.sender.room = 2;
  for (std::uint32_t seq = 1; seq <= 3; ++seq) rig.dup.nexts.push_back(capture_loop_frame(seq));
  for (int i = 0; i < 3; ++i) rig.dup.nexts.push_back(Ev{Ev::Idle{}});
  int calls = 0;
  rig.dup.on_next = [&] {
    // The fifth acquire has already noted its held state when the place becomes free. The third
    // frame goes out after that call, so holding ends with the sixth.
    if (++calls == 5) rig.sender.room = 1;  // the encode loop takes one
  };
  rig.run();
  // Seven acquires: three frames, three idles and the end of the script. Frames are held from the
  // fourth, once the third frame has found the channel full.
  EXPECT_EQ(rig.dup.held_at_next,
            (std::vector<bool>{false, false, false, true, true, false, false}));
  // The one freed place goes to the waiting frame, so there is no room left for a later Idle.
  EXPECT_EQ(rig.sender.names(), "Frame Frame Frame");
}

TEST(CaptureLoop, ExhaustedRecoveryEndsTheThreadWithASecondLoss) {
  LoopRig rig;
  rig.dup.nexts.push_back(capture_loop_frame(1));
  rig.dup.nexts.push_back(std::unexpected(CaptureError::device_lost("AcquireNextFrame", 5, "d")));
  for (int i = 0; i < 5; ++i)
    rig.dup.recovers.push_back(std::unexpected(CaptureError::device_lost("recover", 5, "d")));
  remember_input_desktop_name("Default");
  rig.run();
  // The loop uses the same waits as the recovery core alone, and no wait follows the fifth
  // failure.
  EXPECT_EQ(rig.clock.sleeps, (std::vector<std::chrono::nanoseconds>{0ms, 10ms, 20ms, 40ms, 80ms}));
  EXPECT_EQ(rig.dup.recover_calls, 5);
  // The first Lost announces the loss, the second the failed recovery. There is no closing Idle
  // because the loop ends without another acquire.
  EXPECT_EQ(rig.sender.names(), "Frame Lost Lost");
  EXPECT_EQ(rig.sender.sent[2].as<Ev::Lost>().text,
            "восстановление захвата не удалось за 5 попыток, последняя ошибка: GPU-устройство "
            "потеряно в recover (HRESULT 0x00000005): d");
  EXPECT_EQ(rig.sender.sent[1].as<Ev::Lost>().kind, LossKind::DeviceLost);
  EXPECT_EQ(rig.shared.stats->loss_notices, 1u);  // the second notice is not counted
  auto id = parse_capture_loss_id(rig.sender.sent[1].as<Ev::Lost>().text);
  EXPECT_FALSE(id.has_value());  // a device loss carries no id in its text
  // A loss that could not be recovered leaves one record too.
  ASSERT_EQ(rig.losses.size(), 1u);
}

TEST(CaptureLoop, RecoveredLossIsRecordedAndAnnouncedWithItsId) {
  LoopRig rig;
  auto flag = std::make_shared<StreamingFlag>();
  flag->streaming = true;
  // The flag is found through the stats object, so it has to be registered under this rig's own
  // stats for the loss to read as streaming.
  rig.registry.add(rig.shared.stats, flag);
  rig.dup.nexts.push_back(
      std::unexpected(CaptureError::access_lost("AcquireNextFrame", hresult::kAccessLost, "x")));
  rig.dup.nexts.push_back(capture_loop_frame(1, true));
  // Just the first attempt is scripted to fail. The second finds the queue empty and succeeds,
  // which gives the two attempts checked below.
  rig.dup.recovers.push_back(std::unexpected(CaptureError::access_lost("recover", 1, "y")));
  rig.dup.geom_after_recover =
      CaptureGeometry{2560, 1440, 60000, Rotation::None, PixelFormat::Bgra8};
  // The name is kept per thread. The loop runs on this thread, so it sees the value set here as
  // the desktop before the loss.
  remember_input_desktop_name("Default");
  rig.run();
  // The new geometry is announced before the first frame that follows the recovery, so a consumer
  // can adapt before it gets a frame.
  EXPECT_EQ(rig.sender.names(), "Lost OutputChanged Frame Idle");
  const std::string& text = rig.sender.sent[0].as<Ev::Lost>().text;
  auto id = parse_capture_loss_id(text);
  ASSERT_TRUE(id.has_value()) << text;
  EXPECT_NE(text.find("capture_loss_streaming=true"), std::string::npos) << text;
  // take removes the record from the registry; the id in the notice is the key that leads to it.
  auto rec = rig.losses.take(*id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->recovered);
  EXPECT_EQ(rec->attempts, 2u);
  EXPECT_EQ(rec->desktop_before, "Default");
  EXPECT_EQ(rec->desktop_after, "Default");
  EXPECT_EQ(rec->streaming, StreamingState::True);
  EXPECT_EQ(rec->recovery_time_ns, 12'000'000u);  // 0 + 1 ms, then 10 + 1 ms
  EXPECT_EQ(rig.sender.sent[1].as<Ev::OutputChanged>().geometry.width, 2560u);
  EXPECT_EQ(rig.shared.geometry().width, 2560u);
  EXPECT_EQ(rig.shared.stats->recoveries, 1u);
  // The same 12 ms as in the record, here in microseconds.
  EXPECT_EQ(rig.shared.stats->recover_us(), (std::vector<std::uint64_t>{12000}));

  // The same without a change of geometry: no OutputChanged.
  LoopRig same;
  // An ordinary system error is recoverable as well. With no recovery scripted the first attempt
  // succeeds and the geometry stays the same.
  same.dup.nexts.push_back(std::unexpected(CaptureError::os("AcquireNextFrame", 3, "z")));
  same.run();
  EXPECT_EQ(same.sender.names(), "Lost Idle");
}

TEST(CaptureLoop, ALossNoticeThatFoundTheChannelFullGoesOutDuringTheRecovery) {
  LoopRig rig;
  rig.sender.room = 0;  // the consumer is behind at the moment of the loss
  rig.dup.nexts.push_back(std::unexpected(CaptureError::device_lost("AcquireNextFrame", 5, "d")));
  for (int i = 0; i < 3; ++i)
    rig.dup.recovers.push_back(std::unexpected(CaptureError::device_lost("recover", 5, "d")));
  int sleeps = 0;
  std::string sent_by_second_wait;
  // The first hook call frees the channel just before the wait of 0 ms; the second takes a
  // snapshot before the next wait. A notice in the snapshot must have been sent between the two.
  rig.clock.on_sleep = [&] {
    if (++sleeps == 1) rig.sender.room = 100;  // it catches up during the first wait
    if (sleeps == 2) sent_by_second_wait = rig.sender.names();
  };
  rig.run();
  EXPECT_EQ(sent_by_second_wait, "Lost");  // not held back until the recovery ends
  EXPECT_EQ(rig.sender.names(), "Lost Idle");
  // Three failed attempts and one that succeeds make four waits. Catching up on the notice adds no
  // sleep of its own.
  EXPECT_EQ(rig.clock.sleeps, (std::vector<std::chrono::nanoseconds>{0ms, 10ms, 20ms, 40ms}));
}

TEST(CaptureLoop, StopDuringARecoveryWaitEndsTheRecovery) {
  LoopRig rig;
  rig.dup.nexts.push_back(std::unexpected(CaptureError::device_lost("AcquireNextFrame", 5, "d")));
  rig.dup.recovers.push_back(std::unexpected(CaptureError::device_lost("recover", 5, "d")));
  int sleeps = 0;
  rig.clock.on_sleep = [&] {
    // The stop arrives in the second wait, after one failed attempt. That sleep returns false, and
    // recover is not called again.
    if (++sleeps == 2) rig.stop.request_stop();
  };
  rig.run();
  // A stop still produces a final notice. Its text counts one attempt, since the second never
  // began, and names the stop as the last error.
  EXPECT_EQ(rig.sender.names(), "Lost Lost");
  EXPECT_EQ(rig.sender.sent[1].as<Ev::Lost>().text,
            "восстановление захвата не удалось за 1 попыток, последняя ошибка: остановка потока "
            "захвата");
  EXPECT_EQ(rig.losses.size(), 1u);
}

TEST(CaptureLoop, IncurableErrorsEndTheThreadWithoutARecord) {
  LoopRig rig;
  rig.dup.nexts.push_back(std::unexpected(CaptureError::unavailable("AcquireNextFrame", "x")));
  // This frame must never be taken: the error before it ends the loop without a recovery, and no
  // record is made.
  rig.dup.nexts.push_back(capture_loop_frame(1));
  rig.run();
  EXPECT_EQ(rig.sender.names(), "Lost");
  EXPECT_EQ(rig.losses.size(), 0u);
  EXPECT_EQ(rig.dup.recover_calls, 0);
}

// Calls the switching step directly, without the loop, to see what each outcome gives back and who
// answers the requester.
TEST(CaptureLoop, DisplaySwitchRequests) {
  VirtualClock clock;
  std::stop_source stop;
  ScriptedDuplication dup(clock, stop);
  CaptureShared shared;
  auto slot = std::make_shared<SwitchRequestSlot>();
  // Without a slot, or with nothing waiting, the step does nothing.
  EXPECT_FALSE(switch_capture_display(dup, nullptr, shared, clock).has_value());
  EXPECT_FALSE(switch_capture_display(dup, slot.get(), shared, clock).has_value());

  // Two failures are queued for displays 3 and 4; the request for display 1 finds the queue empty
  // and succeeds.
  dup.switches.push_back(
      std::unexpected(CaptureError::unavailable("switch_display", "other adapter: B on X")));
  dup.switches.push_back(std::unexpected(CaptureError::display_not_found(4, 2)));
  std::vector<SwitchResult> results;
  // request_switch blocks until it is answered, so it needs its own thread. The requests come one
  // after another, which keeps the results in the order of the displays.
  std::jthread requester([&] {
    for (std::uint8_t d : {3, 4, 1}) results.push_back(slot->request_switch(d, 5s));
  });
  for (int i = 0; i < 3; ++i) {
    // The limit keeps a request that never arrives from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!slot->request_waiting() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    auto moved = switch_capture_display(dup, slot.get(), shared, clock);
    EXPECT_EQ(moved.has_value(), i == 2);
    // A failed switch has already been answered by the step itself. A successful one returns its
    // generation and leaves the requester waiting until complete_switch is called with it.
    if (moved) slot->complete_switch(moved->generation, {});
  }
  // The results are written by the other thread without a lock, so they may be read only after the
  // join.
  requester.join();
  ASSERT_EQ(results.size(), 3u);
  // An output on another adapter is answered with the error's detail alone.
  EXPECT_EQ(results[0].error(), "other adapter: B on X");
  EXPECT_EQ(results[1].error(), "дисплей 4 не найден: доступно выводов — 2");
  EXPECT_TRUE(results[2].has_value());
  // Failed requests are not counted as switches.
  EXPECT_EQ(slot->switches, 1u);
  EXPECT_EQ(shared.geometry().width, 1280u);
  EXPECT_EQ(dup.disp, 1u);
}

TEST(CaptureLoop, SwitchInTheLoopQueuesOutputChanged) {
  LoopRig rig;
  auto slot = std::make_shared<SwitchRequestSlot>();
  rig.opts.switch_slot = slot;
  rig.dup.nexts.push_back(capture_loop_frame(1));
  // Starts as an error so that the check below passes only if the request was really answered with
  // success.
  SwitchResult result = std::unexpected(std::string("unset"));
  std::jthread requester([&] { result = slot->request_switch(1, 5s); });
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The request must be waiting before the loop starts. Otherwise the frame could be taken first,
  // and the order of events checked below would depend on thread timing.
  while (!slot->request_waiting() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  rig.run();
  // The join comes before the check because result is written on the requester's thread.
  requester.join();
  EXPECT_TRUE(result.has_value());
  // The waiting switch is handled before the first acquire, so its notice precedes the frame.
  EXPECT_EQ(rig.sender.names(), "OutputChanged Frame Idle");
  EXPECT_EQ(rig.shared.stats->output_notices, 1u);
}

TEST(CaptureLoop, PointerPositionsGoToTheSink) {
  // Keeps just the x values, which are enough to tell the two positions apart and to show their
  // order.
  struct Sink : PointerSink {
    std::vector<std::int32_t> xs;
    void note_pointer_position(std::int32_t x, std::int32_t, bool, MonoNs) override {
      xs.push_back(x);
    }
  };
  LoopRig rig;
  auto sink = std::make_shared<Sink>();
  rig.opts.pointer_sink = sink;
  rig.dup.nexts.push_back(Ev{Ev::PointerPosition{5, 6, 7, true}});
  rig.dup.nexts.push_back(Ev{Ev::PointerShape{}});
  rig.dup.nexts.push_back(Ev{Ev::PointerPosition{8, 6, 7, true}});
  rig.run();
  // Positions bypass the channel when a sink is set, while the shape still goes through it. The
  // counter includes both kinds, hence three pointer events.
  EXPECT_EQ(sink->xs, (std::vector<std::int32_t>{5, 8}));
  EXPECT_EQ(rig.sender.names(), "PointerShape Idle");
  EXPECT_EQ(rig.shared.stats->pointer_events, 3u);
}

TEST(CaptureLoop, AGoneConsumerEndsTheLoop) {
  LoopRig rig;
  rig.sender.gone = true;
  rig.dup.nexts.push_back(capture_loop_frame(1));
  rig.dup.nexts.push_back(capture_loop_frame(2));
  rig.run();
  // The first send reports Gone and the loop ends, so the second frame is never asked for.
  EXPECT_EQ(rig.dup.timeouts.size(), 1u);
}

}  // namespace
}  // namespace zv::capture

namespace zv::capture {
namespace {

// Without a usable setting the timeout is half a frame interval: at 60 fps 16 666 666 ns / 2 = 8
// 333 333 ns. At 240 fps half would be about 2 ms, so the lower limit of 4 ms applies. A setting
// counts as milliseconds and has its own limit of 1 ms; "7ms" or "-5" is not a plain number and is
// ignored.
TEST(CaptureOptions, AcquireTimeout) {
  struct Case {
    std::uint32_t fps;
    const char* env;
    std::chrono::nanoseconds want;
  } cases[] = {
      {60, nullptr, std::chrono::nanoseconds(8'333'333)},
      {240, nullptr, 4ms},  // half an interval, but at least 4 ms
      {0, nullptr, 4ms},
      {60, "12", 12ms},
      {60, "0", 1ms},  // at least 1 ms
      {60, "", std::chrono::nanoseconds(8'333'333)},
      {60, "abc", std::chrono::nanoseconds(8'333'333)},
      {60, "-5", std::chrono::nanoseconds(8'333'333)},
      {60, "7ms", std::chrono::nanoseconds(8'333'333)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acquire_timeout_for(c.fps, c.env), c.want) << (c.env ? c.env : "unset");
}

}  // namespace
}  // namespace zv::capture
