/*
 * Runs the encode thread's loop, which applies commands, takes the next capture event, and then
 * encodes a new frame, a held one, a repeat of the last picture, or nothing. While no session
 * streams, the output of its occasional encodes is thrown away; while one does, frames go to the
 * slice queue unless the skip tests object. A capture that can't go yet waits in a single slot
 * together with the reason for holding it. The loop ends by returning a reason text, which the
 * thread body sends as its last event before it closes the channels.
 */
#include "agent/encode_loop.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include "agent/commands.hpp"
#include "agent/rate_guard.hpp"
#include "agent/sequence.hpp"
#include "agent/window.hpp"
#include "zv/app/log.hpp"
#include "zv/base/saturating.hpp"
#include "zv/capture/clock.hpp"

namespace zv::host::agent {

namespace {

constexpr std::string_view kEncodeLoopTarget = "zv_host::agent";
constexpr std::uint64_t kWindowNs = 2'000'000'000;
// Waits on both channels at once carry no stop token, so this limit also bounds how long a stop
// request can go unnoticed there.
constexpr std::uint64_t kIdleWaitNs = 50'000'000;
constexpr std::uint64_t kIdleEncodeEveryNs = 1'000'000'000;
// The time that the final stopped event is given to get into the event channel.
constexpr std::chrono::milliseconds kStoppedEventWait{1000};
constexpr std::size_t kEncodeThreadStack = 2 * 1024 * 1024;

using app::log::field;
using Either = ReceiveEither<capture::CaptureEvent, proto::AgentCommand>;

// The clock used when the inputs bring none. The loop reads time and waits only through this
// interface, so another clock can drive the whole loop.
class ProcessLoopClock final : public LoopClock {
 public:
  std::uint64_t now_ns() override { return capture::mono_now_ns(); }
  runtime::RecvResult<capture::CaptureEvent> next_capture(CaptureChannel& captures,
                                                          std::uint64_t timeout_ns,
                                                          std::stop_token stop) override {
    return captures.recv(std::chrono::nanoseconds(timeout_ns), std::move(stop));
  }
  Either::Result next_either(CaptureChannel& captures, CommandChannel& commands,
                             std::uint64_t timeout_ns) override {
    // The relative timeout becomes a deadline on the steady clock here. Values from `now_ns`
    // belong to the capture clock, so callers pass durations and not points in time.
    return either_.wait(captures, commands,
                        std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout_ns));
  }

 private:
  Either either_;
};

// Why a frame is held back: it came too early, no session streamed, back-pressure, or the
// service's gate was closed when it came.
enum class HoldReason : std::uint8_t { Sent = 0, Start = 1, Bp = 2, Gate = 3 };

ipc::agent_event::CapturedCursorShape cursor_shape_event(const cursor::PointerShape& s) {
  ipc::agent_event::CapturedCursorShape e;
  e.width = s.width;
  e.height = s.height;
  e.hotspot_x = s.hot_x;
  e.hotspot_y = s.hot_y;
  e.pitch = s.pitch;
  // The cast relies on both enumerations numbering the shape kinds alike; a kind added to one must
  // get the same number in the other.
  e.type = static_cast<ipc::agent_event::CapturedCursorShape::Type>(s.kind);
  e.pixels.assign(s.bytes.data(), s.bytes.data() + s.bytes.size());
  return e;
}

class EncodeLoop {
 public:
  // The stage, statistics, streaming record and slice queue are dereferenced here and must exist.
  // The command context holds references to this object's own members, and the lambdas capture
  // `this`, so the loop must not be copied or moved. A command that changes `fps` therefore
  // changes `fps_` directly.
  EncodeLoop(EncodeLoopInputs& in, LoopClock& clock, std::stop_token stop)
      : in_(in),
        clock_(clock),
        stop_(std::move(stop)),
        stage_(*in.stage),
        stats_(*in.stats),
        streaming_(in.streaming->streaming),
        events_(in.events),
        warm_(in.settings.warm),
        warm_log_(in.settings.warm, clock.now_ns()),
        guard_(in.settings.starting_bitrate_bps),
        cmd_ctx_{stage_,
                 stats_,
                 control_,
                 fps_,
                 streaming_,
                 idr_pending_,
                 in.send_resolution,
                 in.send_display_switch,
                 [this] { return clock_.now_ns(); }},
        out_ctx_{*in.slices,
                 events_,
                 stats_,
                 streaming_,
                 window_,
                 stall_,
                 [this] { return clock_.now_ns(); }} {}

  std::string run();

 private:
  // What ends the loop: its reason text.
  using Exit = std::optional<std::string>;

  std::uint64_t now() { return clock_.now_ns(); }
  // Computed anew on each call, so a frame rate set by a command takes effect at the next
  // decision.
  std::uint64_t interval() const { return frame_interval_ns(fps_); }
  bool streaming() const { return streaming_.load(std::memory_order_relaxed); }
  bool held_by_gate() const { return held_ && held_reason_ == HoldReason::Gate; }
  KeepaliveView keepalive_view() const {
    return {held_.has_value(), idr_pending_, last_keepalive_bytes_, last_activity_, last_encode_};
  }
  std::optional<std::uint64_t> warm_candidate(std::uint64_t t) const {
    if (!warm_.producing(t)) return std::nullopt;
    // Both optionals are dereferenced unchecked: `producing` has to imply that the next warm time
    // and the window end are set.
    return warm_candidate_ns(
        {*warm_.next_warm_ns, *warm_.window_end_ns, frame_sent_last_iteration_}, interval(),
        last_encode_);
  }

  // Commands: Stop or a failing session-level command ends the loop; `final_poll` reports the
  // pending losses first.
  Exit apply(const proto::AgentCommand& c, bool final_poll);
  Exit drain_commands(bool final_poll);
  void resend_if_asked();
  void count_capture_event(const capture::CaptureEvent& e);

  Exit idle_branch(std::optional<capture::CaptureEvent>& event);
  Exit streaming_branch(std::optional<capture::CaptureEvent>& event);
  // Takes the captures queued behind `frame` without waiting: a newer frame replaces it,
  // pointer events are handled on the way, anything else waits for the next iteration.
  void take_newest_frame(capture::FrameEvent& frame);
  void pointer_event(const capture::PointerPositionEvent& p);
  Exit admit_frame(capture::FrameEvent frame);
  Exit no_frame_decision();
  Exit send_held(std::uint64_t t);
  // The bookkeeping of a frame that went to the encoder; true when it was encoded and sent.
  bool take_outcome(FrameOutcome outcome, std::uint64_t started);
  Exit keepalive(bool warm_frame, bool in_burst);
  void count_skip(SkipReason reason);
  std::optional<SkipReason> skip_tests(std::uint64_t t, bool& above_cap, OutputQueueReport& report);
  StageRateInfo rate_info() const {
    const auto g = stage_.rate_generation();
    // Packs two counters into one word so that a change of either is seen with one comparison: 2
    // resets and 3 rebuilds give 0x0000000200000003.
    return {stage_.bitrate_floor(), (std::uint64_t{g.resets} << 32) | g.rebuilds,
            stage_.holds_bitrate()};
  }
  void window_report(std::uint64_t t);
  WindowReading reading() const;

  EncodeLoopInputs& in_;
  LoopClock& clock_;
  std::stop_token stop_;
  EncoderStage& stage_;
  AgentEncodeStats& stats_;
  std::atomic<bool>& streaming_;
  EventSender events_;

  std::uint32_t frame_id_ = 0;
  std::uint32_t fps_ = 1;
  // The newest capture that has not been encoded for sending. There is one slot, so a later
  // capture replaces it.
  std::optional<capture::FrameEvent> held_;
  // Has a meaning only while `held_` has a value, and must be set together with it.
  HoldReason held_reason_ = HoldReason::Sent;
  // Start time of the last encoded capture, or of a repeat that came out as a key frame; the
  // keep-alive pacing gets it through the view.
  std::optional<std::uint64_t> last_activity_;
  std::uint32_t last_keepalive_bytes_ = 0;
  bool idr_pending_ = false;
  std::optional<std::uint64_t> last_encode_;
  // The earliest time for the next frame under the frame rate limit; empty until a first frame
  // sets it.
  std::optional<std::uint64_t> next_due_;
  std::optional<Handoff> last_handoff_;
  bool frame_sent_last_iteration_ = false;
  LoopControl control_;
  PendingLosses pending_;
  // The streaming state of the previous iteration. It stays empty during the first one, which is
  // thus told apart from a real change of state.
  std::optional<bool> was_streaming_;
  // A capture event taken from the channel ahead of its turn; the next iteration handles it
  // before it waits.
  std::optional<capture::CaptureEvent> next_event_;
  std::optional<std::uint64_t> last_idle_encode_;
  WarmState warm_;
  WarmLog warm_log_;
  std::uint64_t input_generation_seen_ = 0;
  std::uint64_t pointer_seen_ = 0;
  EncodeWindow window_;
  std::uint64_t window_deadline_ = 0;
  WindowBaselines baselines_;
  StallLimiter stall_;
  RateGuard guard_;
  CommandContext cmd_ctx_;
  OutputContext out_ctx_;
};

WindowReading EncodeLoop::reading() const {
  WindowReading r{.streaming = streaming(),
                  .total_pool_misses = stats_.pool_misses.load(std::memory_order_relaxed),
                  .pointer_updates = in_.pointer->figures().updates,
                  .refine_resets = stage_.refine_resets(),
                  .frames_lost_empty = stats_.frames_lost_empty.load(std::memory_order_relaxed)};
  // Capture statistics are optional; without them the capture counters keep their default values.
  if (in_.capture_stats) r.capture = CaptureCounters::read(*in_.capture_stats);
  return r;
}

void EncodeLoop::window_report(std::uint64_t t) {
  write_window_reports(window_, warm_, baselines_, reading());
  // The next window counts from the actual report time, not from the old deadline. A report due at
  // 2.0 s but written at 2.3 s is followed by one at 4.3 s, so a long stall causes no series of
  // catch-up reports.
  window_deadline_ = sat_add(t, kWindowNs);
}

EncodeLoop::Exit EncodeLoop::apply(const proto::AgentCommand& c, bool final_poll) {
  auto r = apply_agent_command(c, cmd_ctx_);
  // An empty optional means go on. A Stop returns an optional that holds an empty string, which
  // ends the loop without a reason, so callers must test the optional and not the text.
  if (r && *r == CommandFlow::Continue) return std::nullopt;
  if (final_poll) poll_pending_losses(pending_, true, in_.losses, now());
  if (r) return std::string();  // Stop
  // The result is not needed here: a command error that reaches this point ends the loop however
  // it is classified.
  classify_encode_error(r.error(), events_);
  return r.error().message();
}

EncodeLoop::Exit EncodeLoop::drain_commands(bool final_poll) {
  // An empty or closed channel ends the draining; the loop notices a closed one elsewhere.
  while (auto c = in_.commands->try_recv())
    if (auto exit = apply(*c, final_poll)) return exit;
  return std::nullopt;
}

void EncodeLoop::resend_if_asked() {
  // The request is cleared as it is read, so several requests before this point lead to one
  // sending.
  if (!std::exchange(control_.resend_params, false)) return;
  send_parameter_sets(stage_, events_, frame_id_);
}

void EncodeLoop::count_capture_event(const capture::CaptureEvent& e) {
  // The upper half counts display changes and losses, the lower half the other events since the
  // last of these. From 0x0000000200000005 a loss gives 0x0000000300000000 and the pointer event
  // after it 0x0000000300000001. The lower half stops at its maximum instead of carrying into the
  // upper. Load and store are separate steps, so this word may have only one writer.
  std::uint64_t word = stats_.capture_event_word.load(std::memory_order_relaxed);
  if (e.is<capture::CaptureEvent::OutputChanged>() || e.is<capture::CaptureEvent::Lost>()) {
    word = static_cast<std::uint64_t>(static_cast<std::uint32_t>((word >> 32) + 1)) << 32;
  } else if ((word & 0xFFFFFFFFu) != 0xFFFFFFFFu) {
    ++word;
  }
  stats_.capture_event_word.store(word, std::memory_order_relaxed);
}

std::string EncodeLoop::run() {
  const std::uint64_t start = now();
  window_deadline_ = sat_add(start, kWindowNs);
  // The starting values of counters that may already be above zero; without them the first window
  // would report everything counted before the loop began.
  baselines_ = {.pointer_updates = in_.pointer->figures().updates,
                .refine_resets = stage_.refine_resets(),
                .frames_lost_empty = stats_.frames_lost_empty.load(std::memory_order_relaxed)};
  if (in_.capture_stats) baselines_.capture = CaptureCounters::read(*in_.capture_stats);
  frame_id_ = in_.settings.first_frame_id;
  // A configured rate of 0 is raised to 1, so the frame interval is never computed from zero here.
  fps_ = std::max<std::uint32_t>(in_.settings.fps, 1);
  // The key frame request and the parameter sets come before any frame, so that a decoder can
  // start with the first picture it gets.
  stage_.request_idr();
  send_parameter_sets(stage_, events_, frame_id_);

  const auto& ka = in_.settings.keepalive;
  while (true) {
    if (stop_.stop_requested()) return {};
    publish_ltr_stats(stats_, stage_.ltr_stats());
    if (auto exit = drain_commands(true)) return *exit;
    resend_if_asked();
    poll_pending_losses(pending_, streaming(), in_.losses, now());

    // How long to wait for the next capture event.
    const std::uint64_t before = now();
    const std::uint64_t period = keepalive_period_ns(ka, interval(), keepalive_view(), before);
    // The result is at least `kHalfMsNs`, so a deadline that has already passed doesn't turn the
    // loop into a busy spin.
    const std::uint64_t timeout =
        std::max(wait_timeout_ns(period, last_encode_, warm_candidate(before), before), kHalfMsNs);

    std::optional<capture::CaptureEvent> event;
    std::optional<proto::AgentCommand> woke_with;
    const bool waited_for_it = !next_event_;
    if (next_event_) {
      // An event set aside earlier is handled without waiting, and ahead of anything still in the
      // channel, which keeps the capture order.
      event = std::exchange(next_event_, std::nullopt);  // counted when it was taken
    } else if (streaming() && held_by_gate() && service_gate_holds(control_, before) &&
               !in_.commands->closed()) {
      // A capture waits for the gate: the gate's opening wakes the loop as a capture would,
      // and so does the moment the closed gate stops holding of itself.
      std::uint64_t wait = std::min(timeout, kIdleWaitNs);
      if (const auto lapses = service_gate_lapses_ns(control_); lapses && *lapses > before)
        wait = std::min(wait, std::max(*lapses - before, kHalfMsNs));
      auto r = clock_.next_either(*in_.captures, *in_.commands, wait);
      if (r.first.status == runtime::RecvStatus::closed) return std::string(kCaptureClosedReason);
      if (r.first) event = std::move(*r.first.item);
      if (r.second) woke_with = std::move(*r.second.item);
    } else if (streaming()) {
      // This wait doesn't watch the command channel. Commands that arrive meanwhile are applied by
      // the draining that follows, so the timeout also limits their delay.
      auto r = clock_.next_capture(*in_.captures, timeout, stop_);
      if (r.status == runtime::RecvStatus::closed) return std::string(kCaptureClosedReason);
      if (r.status == runtime::RecvStatus::stopped) return {};
      if (r) event = std::move(*r.item);
    } else {
      auto r = clock_.next_either(*in_.captures, *in_.commands, kIdleWaitNs);
      if (r.first.status == runtime::RecvStatus::closed) return std::string(kCaptureClosedReason);
      if (r.first) event = std::move(*r.first.item);
      if (r.second) woke_with = std::move(*r.second.item);
      // A closed command channel ends an idle loop, but a capture event that came with it is still
      // handled first.
      if (r.second.status == runtime::RecvStatus::closed && !event) return {};
    }
    // Events from `next_event_` were counted by `take_newest_frame`, so counting them again would
    // make the event word wrong.
    if (event && waited_for_it) count_capture_event(*event);
    const std::uint64_t waited = elapsed_ns(now(), before);
    window_.add_wait(waited);
    raise_to(stats_.longest_wait_us, waited / 1000);

    // This command left the channel before those still queued, so it must be applied before the
    // draining to keep arrival order.
    if (woke_with)
      if (auto exit = apply(*woke_with, false)) return *exit;
    if (auto exit = drain_commands(false)) return *exit;
    resend_if_asked();
    window_.sample_queue(in_.queue_report->queue_us.load(std::memory_order_relaxed));
    if (const std::uint64_t t = now(); t >= window_deadline_) window_report(t);
    if (stage_.take_params_changed()) {
      control_.resend_params = false;
      send_parameter_sets(stage_, events_, frame_id_);
    }

    const bool on = streaming();
    // The state is read once and used for the whole iteration, so the branch taken and the
    // `was_streaming_` stored below agree even if the session changes in between.
    Exit exit = on ? streaming_branch(event) : idle_branch(event);
    if (exit) return *exit;

    // Movement while waiting opens no warm-up window later.
    pointer_seen_ = in_.pointer->take_figures().changes;
    was_streaming_ = on;
  }
}

EncodeLoop::Exit EncodeLoop::idle_branch(std::optional<capture::CaptureEvent>& event) {
  // True in the first iteration as well as after a session ends, so the message appears once per
  // idle period.
  if (was_streaming_ != false)
    ZV_INFO(kEncodeLoopTarget, "поток энкода ждёт сессию: кадры не кодируются");
  warm_.close();
  // Input that arrives while no session streams is marked as seen, so it won't open an input
  // warm-up window when the next session starts.
  input_generation_seen_ = in_.input_activity->generation.load(std::memory_order_acquire);
  // Whatever held the frame before, it now waits for a session, and `send_held` will give it a new
  // capture time.
  if (held_) held_reason_ = HoldReason::Start;
  if (!event) return std::nullopt;
  using E = capture::CaptureEvent;
  auto& v = event->v;
  if (auto* frame = std::get_if<E::Frame>(&v)) {
    bump(window_.idle_captures);
    const std::uint64_t t = now();
    // At most one idle encode per second: after one at 10.0 s, a capture at 10.4 s is only held,
    // and one at 11.0 s is encoded again.
    if (!last_idle_encode_ || elapsed_ns(t, *last_idle_encode_) >= kIdleEncodeEveryNs) {
      last_idle_encode_ = t;
      bump(window_.warm);
      SliceList discard;
      auto r = stage_.encode(*frame, frame_id_, false, discard);
      // Success and a tolerated error both use up the frame number. A stale slot counts as a pool
      // miss and leaves the number for the next frame. An error that `classify_encode_error`
      // answers with false ends the loop.
      if (r) {
        ++frame_id_;
      } else if (r.error().kind == StageError::Kind::StaleSlot) {
        add(stats_.pool_misses, 1);
      } else if (!classify_encode_error(r.error(), events_)) {
        return r.error().message();
      } else {
        ++frame_id_;
      }
      // The output above was discarded, so no viewer has that picture. The key frame keeps later
      // frames from depending on it.
      stage_.request_idr();
    }
    // Kept whether or not it was encoded, so that a session starting on a still screen has a
    // picture to send at once.
    held_ = std::move(*frame);
    held_reason_ = HoldReason::Start;
  } else if (auto* p = std::get_if<E::PointerPosition>(&v)) {
    in_.pointer->pointer_update(p->x, p->y, p->visible, p->timestamp_ns);
  } else if (auto* shape = std::get_if<E::PointerShape>(&v)) {
    events_.send(cursor_shape_event(*shape));
  } else if (auto* mode = std::get_if<E::OutputChanged>(&v)) {
    if (auto r = handle_display_mode_change(stage_, events_, mode->geometry, frame_id_, false,
                                            in_.display_mode_word.get());
        !r)
      return r.error();
    restart_rate_guard(guard_, control_);
    // The held picture has the old display mode and must not be sent after the change. Clearing
    // the idle timer below lets the next capture be encoded straight away.
    held_.reset();
    idr_pending_ = true;
    last_idle_encode_.reset();
  } else if (auto* lost = std::get_if<E::Lost>(&v)) {
    events_.send(ipc::agent_event::CaptureLost{
        handle_capture_loss(*lost, false, pending_, in_.losses, now())});
    stage_.request_idr();
    held_.reset();
  }
  return std::nullopt;
}

EncodeLoop::Exit EncodeLoop::streaming_branch(std::optional<capture::CaptureEvent>& event) {
  if (was_streaming_ != true) {
    // The session may have begun after the last draining. Commands that are already queued take
    // effect before its first frame.
    if (auto exit = drain_commands(false)) return exit;
    resend_if_asked();
  }
  const std::uint64_t t = now();
  const std::uint64_t generation = in_.input_activity->generation.load(std::memory_order_acquire);
  if (generation != input_generation_seen_) {
    // The input thread may store a time later than `t`, and the smaller of the two keeps the
    // window from starting in the future: with `t` at 100 and input at 103 it opens at 100.
    const std::uint64_t at =
        std::min(t, in_.input_activity->last_ns.load(std::memory_order_relaxed));
    warm_window_open(warm_, warm_log_, in_.power, stats_, at, WarmTrigger::Input);
    input_generation_seen_ = generation;
  }
  // Only a real change from idle counts. If a session already streams in the first iteration, the
  // value is still empty and no session window opens here.
  if (was_streaming_ == false) {
    ZV_INFO(kEncodeLoopTarget, "поток энкода проснулся: сессия активна");
    warm_window_open(warm_, warm_log_, in_.power, stats_, t, WarmTrigger::Session);
  }
  warm_on_cursor_moves(*in_.pointer, pointer_seen_, warm_, warm_log_, in_.power, stats_, t);
  if (!event) return no_frame_decision();

  using E = capture::CaptureEvent;
  auto& v = event->v;
  if (auto* frame = std::get_if<E::Frame>(&v)) {
    capture::FrameEvent newest = std::move(*frame);
    // The queue is emptied before the frame is judged, so the skip tests and the pacing apply to
    // the newest picture only.
    take_newest_frame(newest);
    return admit_frame(std::move(newest));
  }
  if (auto* p = std::get_if<E::PointerPosition>(&v)) {
    pointer_event(*p);
    // Events already queued are read at once: no keep-alive in between.
    if (in_.captures->size() > 0) return std::nullopt;
    return no_frame_decision();
  }
  if (auto* shape = std::get_if<E::PointerShape>(&v)) {
    events_.send(cursor_shape_event(*shape));
    if (in_.captures->size() > 0) return std::nullopt;
    return no_frame_decision();
  }
  if (std::holds_alternative<E::Idle>(v)) return no_frame_decision();
  if (auto* mode = std::get_if<E::OutputChanged>(&v)) {
    if (auto r = handle_display_mode_change(stage_, events_, mode->geometry, frame_id_, true,
                                            in_.display_mode_word.get());
        !r)
      return r.error();
    restart_rate_guard(guard_, control_);
    // A frame of the old mode must not follow the change; the pending key frame will come with the
    // next capture or repeat.
    held_.reset();
    idr_pending_ = true;
    return std::nullopt;
  }
  if (auto* lost = std::get_if<E::Lost>(&v)) {
    events_.send(ipc::agent_event::CaptureLost{
        handle_capture_loss(*lost, true, pending_, in_.losses, now())});
    stage_.request_idr();
    idr_pending_ = true;
    add(stats_.idr_total, 1);
    // The held frame refers to a capture from before the loss, so it is dropped and not sent
    // later.
    held_.reset();
  }
  return std::nullopt;
}

void EncodeLoop::pointer_event(const capture::PointerPositionEvent& p) {
  in_.pointer->pointer_update(p.x, p.y, p.visible, p.timestamp_ns);
  warm_on_cursor_moves(*in_.pointer, pointer_seen_, warm_, warm_log_, in_.power, stats_, now());
}

void EncodeLoop::take_newest_frame(capture::FrameEvent& frame) {
  // Frames pile up here only while an encode took longer than the captures came: encoding
  // them in turn would keep every later frame that much behind (and their pool slots would be
  // taken by newer captures before their turn), so the newest queued frame goes instead.
  using E = capture::CaptureEvent;
  // With F2, a pointer event, F3, a display change and F4 queued behind F1, the frame becomes F3,
  // two frames count as superseded, the pointer event is applied, and the display change goes to
  // `next_event_`. F4 stays in the channel, since it belongs to the time after the change.
  while (!next_event_) {
    auto r = in_.captures->try_recv();
    if (!r) return;  // empty or closed: a closed channel is seen by the next wait
    count_capture_event(*r.item);
    auto& v = r.item->v;
    if (auto* newer = std::get_if<E::Frame>(&v)) {
      bump(window_.superseded);
      frame = std::move(*newer);
    } else if (auto* p = std::get_if<E::PointerPosition>(&v)) {
      pointer_event(*p);
    } else if (auto* shape = std::get_if<E::PointerShape>(&v)) {
      events_.send(cursor_shape_event(*shape));
    } else if (!std::holds_alternative<E::Idle>(v)) {
      next_event_ = std::move(*r.item);  // a display change or a loss: after this frame
    }
  }
}

std::optional<SkipReason> EncodeLoop::skip_tests(std::uint64_t t, bool& above_cap,
                                                 OutputQueueReport& report) {
  report = in_.queue_report->load();
  above_cap = queue_above_cap(report, last_handoff_, interval(), t);
  // The rate guard is prepared at every test, even when another reason already suffices, because
  // it takes over changed settings and counters here. Don't move this behind an early return.
  const bool floor = prepare_rate_guard(guard_, control_, stats_.queue_counters(), rate_info(), t,
                                        fps_, report.self_gate_enabled);
  const bool cmd = command_skip(control_, t);
  // The queue counts as full at its capacity, so the encoder's work is saved when its slices would
  // find no room.
  const bool out_full = in_.slices->size() >= in_.slices->capacity();
  return skip_reason(above_cap, cmd, out_full, floor);
}

void EncodeLoop::count_skip(SkipReason reason) {
  // Any skip uses up the one-shot request, whatever its reason was; otherwise one request could
  // cost two frames.
  control_.skip_next = false;
  stage_.count_backpressure_skip();
  add(stats_.skipped_bp, 1);
  bump(window_.skipped_bp);
  switch (reason) {
    case SkipReason::QueueGate:
      bump(window_.skipped_gate);
      break;
    case SkipReason::Command:
      bump(window_.skipped_cmd);
      break;
    case SkipReason::OutputFull:
      bump(window_.skipped_media_full);
      break;
    case SkipReason::Floor:
      bump(window_.skipped_floor);
      // The window keeps the figures of its latest floor skip, in kilobits: 2,500,000 bits per
      // second is shown as 2500.
      window_.floor_kbps = guard_.floor_bps / 1000;
      window_.target_kbps = guard_.target_bps / 1000;
      break;
  }
}

EncodeLoop::Exit EncodeLoop::admit_frame(capture::FrameEvent frame) {
  const std::uint64_t t = now();
  // This test comes before the skip tests, so a frame over the rate limit counts as a rate drop
  // and not as back-pressure. It is held and can go out later if no newer capture replaces it.
  if (frame_too_early(next_due_, fps_, t)) {
    add(stats_.dropped_fps, 1);
    bump(window_.dropped_fps);
    held_ = std::move(frame);
    held_reason_ = HoldReason::Sent;
    return std::nullopt;
  }
  held_.reset();  // the new frame supersedes it
  bool above_cap = false;
  OutputQueueReport report;
  if (auto reason = skip_tests(t, above_cap, report)) {
    // Read before the skip clears a skip-next.
    const bool gate = *reason == SkipReason::Command && held_by_service_gate(control_, t);
    count_skip(*reason);
    ZV_TRACE(kEncodeLoopTarget, "захват пропущен по back-pressure",
             field("queued", in_.slices->size()), field("above_cap", above_cap),
             field("queue_us", report.queue_us), field("cap_us", report.cap_us),
             field("predicted_us", report.predicted_us));
    held_ = std::move(frame);
    held_reason_ = gate ? HoldReason::Gate : HoldReason::Bp;
    return std::nullopt;
  }
  // Moved forward only once the frame has passed the tests. A skipped frame uses no turn, and the
  // next capture may go at once.
  next_due_ = advance_next_due(next_due_, interval(), t);
  const std::uint64_t started = now();
  auto outcome = handle_encoded_output(stage_, frame, frame_id_, started, false, out_ctx_);
  // An error here ends the loop. Lost frames and numbers that were not issued are ordinary
  // outcomes, which `take_outcome` handles.
  if (!outcome) return outcome.error();
  take_outcome(*outcome, started);
  return std::nullopt;
}

bool EncodeLoop::take_outcome(FrameOutcome outcome, std::uint64_t started) {
  switch (outcome) {
    case FrameOutcome::Encoded:
      last_activity_ = started;
      idr_pending_ = false;
      frame_sent_last_iteration_ = true;
      ++frame_id_;
      last_encode_ = started;
      return true;
    case FrameOutcome::Lost:
      ++frame_id_;  // the number was used: the viewer sees a gap
      return false;
    case FrameOutcome::NumberNotIssued:
      // No number was issued, so the next frame takes the same one and the viewer sees no gap.
      return false;
  }
  return false;
}

EncodeLoop::Exit EncodeLoop::no_frame_decision() {
  const auto& ka = in_.settings.keepalive;
  const std::uint64_t t = now();
  // The capture the gate held back goes as soon as nothing holds it any more; the next
  // capture would have replaced it.
  if (held_by_gate()) {
    bool above_cap = false;
    OutputQueueReport report;
    // A failed test is not counted as a skip here, and a skip-next request stays set. The loop
    // comes back to this point at each wake-up while the gate is closed, and counting each try
    // would inflate the figures for one capture.
    if (!skip_tests(t, above_cap, report)) return send_held(t);
  }
  const bool in_burst = !keepalive_slow_phase(ka, keepalive_view(), t);
  const std::uint64_t period = keepalive_period_ns(ka, interval(), keepalive_view(), t);
  // Due when nothing has been encoded yet or a full period has passed: with the last encode at 100
  // ms and a period of 50 ms, it is due from 150 ms on.
  bool keepalive_due = !last_encode_ || elapsed_ns(t, *last_encode_) >= period;
  bool warm_due = false;
  if (auto cand = warm_candidate(t); cand && t >= *cand) {
    if (stage_.recovery_pending())
      keepalive_due = true;  // a recovery frame goes first: an ordinary keep-alive instead
    else
      warm_due = true;
  }
  if (!keepalive_due && !warm_due) return std::nullopt;
  last_encode_ = t;  // a skipped attempt restarts the keep-alive timer too
  bool above_cap = false;
  OutputQueueReport report;
  if (auto reason = skip_tests(t, above_cap, report)) {
    count_skip(*reason);
    ZV_TRACE(kEncodeLoopTarget, "keep-alive не кодируется: очередь выше потолка",
             field("queued", in_.slices->size()), field("above_cap", above_cap),
             field("queue_us", report.queue_us));
    return std::nullopt;
  }
  // A held capture is newer than the encoder's last picture, so it goes instead of a repeat, but
  // only once the frame rate limit allows it. Until then the old picture is repeated.
  if (held_ && (!next_due_ || t >= *next_due_)) return send_held(t);
  return keepalive(warm_due, in_burst);
}

EncodeLoop::Exit EncodeLoop::send_held(std::uint64_t t) {
  capture::FrameEvent frame = std::move(*held_);
  const HoldReason reason = held_reason_;
  // The slot is emptied before the encode, so the capture is tried once, and a lost frame is not
  // sent again from here.
  held_.reset();
  // The picture may have waited a long time for a session, and its real capture time would show up
  // as a huge delay.
  if (reason == HoldReason::Start) frame.capture_ns = t;
  // A capture the gate held takes the place of a new frame, due time included.
  if (reason == HoldReason::Gate) next_due_ = advance_next_due(next_due_, interval(), t);
  const std::uint64_t started = t;
  auto outcome = handle_encoded_output(stage_, frame, frame_id_, started, true, out_ctx_);
  if (!outcome) return outcome.error();
  // `take_outcome` advances `frame_id_`, so the number this frame used has to be saved first.
  const std::uint32_t id = frame_id_;
  if (take_outcome(*outcome, started)) {
    last_handoff_ = Handoff{t, id};
    bump(reason == HoldReason::Bp      ? window_.held_bp
         : reason == HoldReason::Gate  ? window_.held_gate
         : reason == HoldReason::Start ? window_.held_start
                                       : window_.held_sent);
  }
  return std::nullopt;
}

EncodeLoop::Exit EncodeLoop::keepalive(bool warm_frame, bool in_burst) {
  const std::uint64_t started = now();
  SliceList list;
  const std::uint32_t used = frame_id_;
  auto r = warm_frame ? stage_.encode_again_mode(
                            used, static_cast<std::uint8_t>(in_.settings.warm.path), list)
                      : stage_.encode_again(used, list);
  const std::uint64_t t = now();
  const std::uint64_t duration = elapsed_ns(t, started);
  // Only the first warm-up frame's duration decides about the rest: with a limit of 500,000 ns, a
  // first frame of 300,000 ns sets `skip_rest`, since the encoder is evidently quick already.
  // Later frames only add to the totals.
  auto warm_bookkeeping = [&] {
    bump(warm_.warm_frames);
    warm_.warm_us_total = sat_add(warm_.warm_us_total, duration / 1000);
    if (!warm_.first_warm_done) {
      warm_.first_warm_done = true;
      if (duration < warm_.skip_below_ns) {
        warm_.skip_rest = true;
        bump(warm_.skipped);
      }
    }
  };
  // Warm-up work that produced no frame (the input was prepared only).
  if (warm_frame && r && r->idr == EncodeResult::kNothingEncoded) {
    warm_bookkeeping();
    window_.add_stage(stage_.stage_timings());
    // No frame number was used, and the keep-alive counters stay untouched, because nothing was
    // encoded.
    frame_sent_last_iteration_ = false;
    return std::nullopt;
  }
  const bool nothing = r && r->nothing_encoded();
  if (warm_frame && r && !nothing) {
    warm_bookkeeping();
    add(stats_.warm_frames, 1);
  }
  bump(window_.keepalive);
  idr_pending_ = false;
  window_.add_keepalive(duration);
  if (!warm_frame && !in_burst) bump(window_.keepalive_idle);
  const StageTimings timings = stage_.stage_timings();
  check_encode_stall(window_, stall_, duration, used, true, timings, t);
  frame_sent_last_iteration_ = false;

  if (!r) {
    bump(window_.keepalive_failed);
    if (!classify_encode_error(r.error(), events_)) return r.error().message();
    return std::nullopt;
  }
  if (nothing) {
    bump(window_.keepalive_empty);
    return std::nullopt;
  }
  if (list.empty()) {
    bump(window_.keepalive_empty);
    // An empty output that the stage declared as a skip leaves the frame number free. An
    // undeclared one is reported and uses its number up.
    if (!stage_.skip_declared()) {
      report_empty_output(stage_, stats_, used, true);
      ++frame_id_;
    }
    return std::nullopt;
  }
  window_.add_stage(timings);
  if (auto lag = stage_.aux_lag()) window_.add_lag(*lag);
  last_keepalive_bytes_ = r->bytes;
  // A repeat normally doesn't count as activity, or keep-alives would prolong their own burst; a
  // key frame does.
  if (r->keyframe()) last_activity_ = started;
  log_idr_encoded(used, *r, true);
  const LtrEncodeResult ltr = stage_.frame_ltr_record();
  publish_ltr_stats(stats_, stage_.ltr_stats());
  // Advanced before the session check, because the encoder has already used the number even if the
  // frame is not sent.
  ++frame_id_;
  if (!streaming()) {
    ZV_DEBUG(kEncodeLoopTarget, "keep-alive не отправлен: сессия закрылась во время энкода",
             field("frame_id", used));
    return std::nullopt;
  }
  // The old picture is stamped with the start of this encode, so its age doesn't count as delay,
  // and it is marked as repeated.
  const FrameCapture cap{.capture_ns = started, .ingest_ns = started, .repeated = true};
  const ipc::FrameBlock block = build_frame_block(cap, *r, list, ltr);
  const FrameBytes sizes = frame_bytes(list, r->keyframe());
  // A true result means that the frame was dropped instead of queued. Later frames could refer to
  // a picture the viewer never got, so recovery starts at once.
  if (enqueue_frame_slices(*in_.slices, frame_slices(used, list, r->slices, block, ltr), used)) {
    stage_.count_backpressure_skip();
    recover_after_drop(stage_, used);
    add(stats_.skipped_bp, 1);
  } else {
    count_queued_frame(stats_, r->bytes, sizes.key, r->keyframe(), now());
    add(stats_.keepalives_queued, 1);
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<LoopClock> make_process_loop_clock() {
  return std::make_unique<ProcessLoopClock>();
}

std::string encode_thread_main(EncodeLoopInputs& inputs, std::stop_token stop) {
  // A missing clock is filled into the caller's inputs. The loop keeps references to them, so they
  // must stay valid until this call returns.
  if (!inputs.clock) inputs.clock = make_process_loop_clock();
  EncodeLoop loop(inputs, *inputs.clock, std::move(stop));
  return loop.run();
}

std::expected<runtime::EdgeThread, runtime::RuntimeError> start_encode_thread(
    EncodeLoopInputs inputs) {
  // The thread body shares ownership of the inputs, so they live as long as the thread needs them,
  // whatever the caller does after the start.
  auto shared = std::make_shared<EncodeLoopInputs>(std::move(inputs));
  return runtime::EdgeThread::start(
      {.name = "zv-encode",
       .priority = runtime::ThreadPriority::highest,
       .stack_bytes = kEncodeThreadStack},
      [shared](std::stop_token stop) {
        auto timer = capture::request_1ms_timer();
        // Without the finer timer the loop still runs, only with coarser waits. The release below
        // is made only if this request succeeded, which keeps the two calls paired.
        if (!timer)
          ZV_WARN(kEncodeLoopTarget, "поток энкода: разрешение таймеров не поднято",
                  field("error", timer.error()));
        std::string reason = encode_thread_main(*shared, std::move(stop));
        EventSender(shared->events)
            .send_last(ipc::agent_event::AgentStopped{std::move(reason)}, kStoppedEventWait);
        if (timer) capture::release_1ms_timer();
        // The loop object with its references to the stage is gone by now, so the stage can be
        // released here, on the thread that used it. The reason has already been sent and doesn't
        // wait for this.
        shared->stage.reset();
        // Nothing more comes from this loop, and it takes nothing more.
        if (shared->slices) shared->slices->close();
        if (shared->captures) shared->captures->close();
        if (shared->commands) shared->commands->close();
      });
}

}  // namespace zv::host::agent
