#include "zv/capture/capture_loop.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::capture {
namespace {

namespace log = app::log;
using namespace std::chrono_literals;
using K = CaptureError::Kind;

constexpr std::string_view kTarget = "zv_capture::thread";

// base × 2^min(n, 31), `cap` when larger (also when the product overflows).
std::chrono::nanoseconds doubled(std::chrono::nanoseconds base, std::uint32_t n,
                                 std::chrono::nanoseconds cap) {
  const std::uint32_t shift = std::min<std::uint32_t>(n, 31);
  const auto b = static_cast<std::uint64_t>(std::max<std::int64_t>(base.count(), 0));
  const auto c = static_cast<std::uint64_t>(std::max<std::int64_t>(cap.count(), 0));
  if (b != 0 && (b > (UINT64_MAX >> shift) || (b << shift) > c)) return cap;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(b << shift));
}

double ms_of(std::uint64_t ns) {
  return static_cast<double>(ns) / 1e6;
}

bool recoverable(K k) {
  return k == K::AccessLost || k == K::SecureDesktop || k == K::DeviceLost || k == K::Os ||
         k == K::StreamStopped || k == K::DisplayGone;
}

// Pushes an event and adds what the backlog evicted to the capture's counters.
void push_counted(CaptureBacklog& b, CaptureEvent e, CaptureStats& stats) {
  const std::uint64_t f = b.evicted_frames(), p = b.evicted_positions(), s = b.evicted_shapes();
  b.push(std::move(e));
  if (b.evicted_frames() > f) stats.evicted_frames.fetch_add(1, std::memory_order_relaxed);
  if (b.evicted_positions() > p) stats.evicted_positions.fetch_add(1, std::memory_order_relaxed);
  if (b.evicted_shapes() > s) stats.evicted_shapes.fetch_add(1, std::memory_order_relaxed);
}

void log_consumer_gone() {
  ZV_DEBUG(kTarget, "потребитель канала захвата отсоединился, поток завершается");
}

// The streaming flag as the loop remembers it.
struct StreamingWatch {
  CaptureRegistry& registry;
  const CaptureStats* stats;
  std::uint64_t generation = 0;
  std::weak_ptr<StreamingFlag> flag;

  void look_up() {
    auto l = registry.lookup(stats);
    generation = l.generation;
    flag = std::move(l.flag);
  }
  void refresh() {
    if (registry.generation() != generation) look_up();
  }
};

}  // namespace

CaptureClock& process_capture_clock() {
  struct ProcessClock final : CaptureClock {
    MonoNs now_ns() override { return mono_now_ns(); }
    bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) override {
      if (stop.stop_requested()) return false;
      if (d <= 0ns) return true;
      return runtime::pause_for(stop, d);
    }
  };
  // Never destroyed: a capture thread left waiting in a call that does not return (its starter
  // gave up on it) may still read the clock while the process exits.
  static ProcessClock* const clock = new ProcessClock;
  return *clock;
}

// --- Decisions ------------------------------------------------------------------------------

OpenRetry open_retry(std::uint32_t attempt, std::chrono::nanoseconds elapsed,
                     const CaptureError& error, const CaptureOpts& opts) {
  if (error.kind != K::AccessLost && error.kind != K::SecureDesktop) return {true, false, 0ns};
  const auto delay = doubled(opts.backoff_base, attempt, opts.secure_desktop_backoff_cap);
  if (elapsed + delay > kOpenRetryBudget) return {true, true, delay};
  return {false, false, delay};
}

RecoveryCore::RecoveryCore(const CaptureOpts& opts, bool has_switch_slot, CaptureError first,
                           MonoNs)
    : opts_(opts), has_slot_(has_switch_slot), e_(std::move(first)) {
  opts_.pointer_sink.reset();
  opts_.switch_slot.reset();
}

bool RecoveryCore::waits_for_display(const CaptureError& e) const {
  return e.kind == K::DisplayGone || (e.kind == K::DisplayNotFound && has_slot_);
}

std::variant<std::chrono::nanoseconds, CaptureError> RecoveryCore::next_delay(MonoNs now) {
  if (waits_for_display(e_)) {
    if (!display_wait_start_) display_wait_start_ = now;
    const auto waited = std::chrono::nanoseconds(now - std::min(now, *display_wait_start_));
    const auto remaining = opts_.display_wait_budget - waited;
    if (remaining <= 0ns) return CaptureError::recover_exhausted(f_ + w_, e_.message());
    const std::chrono::nanoseconds step = w_ < 5 ? 50ms * (1 << w_) : std::chrono::nanoseconds(1s);
    if (w_ < UINT32_MAX) ++w_;
    return std::min(step, remaining);
  }
  if (e_.kind == K::SecureDesktop) {
    const auto d = doubled(opts_.backoff_base, s_, opts_.secure_desktop_backoff_cap);
    if (s_ < UINT32_MAX) ++s_;
    return d;
  }
  s_ = 0;
  if (f_ == 0) return 0ns;
  return doubled(opts_.backoff_base, f_ - 1, opts_.backoff_cap);
}

RecoveryCore::Failure RecoveryCore::on_failure(CaptureError e, MonoNs now) {
  Failure out;
  switch (e.kind) {
    case K::NotCurrentlyAvailable:
    case K::Unavailable:
    case K::UnsupportedFormat:
    case K::RecoverExhausted:
    case K::Unsupported:
    case K::PermissionDenied:
    case K::ThreadGone:
      out.fail = std::move(e);
      return out;
    case K::DisplayNotFound:
      if (!has_slot_) {
        out.fail = std::move(e);
        return out;
      }
      out.warn = true;
      break;
    case K::AccessLost:
    case K::DeviceLost:
    case K::Os:
    case K::StreamStopped:
      ++f_;
      if (f_ >= opts_.max_recover_failures) {
        out.fail = CaptureError::recover_exhausted(f_, e.message());
        return out;
      }
      out.warn = true;
      break;
    case K::DisplayGone:
      out.warn = true;
      break;
    case K::SecureDesktop:
      // One warning per ten minutes while the secure desktop stays up.
      if (last_secure_warning_ &&
          (now < *last_secure_warning_ || now - *last_secure_warning_ < 600'000'000'000ull)) {
        if (u_ < UINT64_MAX) ++u_;
      } else {
        last_secure_warning_ = now;
        out.warn = true;
        out.unreported = u_;
        u_ = 0;
      }
      break;
  }
  e_ = std::move(e);
  return out;
}

StreamingState streaming_at_loss(StreamingState before, StreamingState now) {
  using S = StreamingState;
  const bool b = before != S::Unknown, n = now != S::Unknown;
  if (b && n) return before == S::True || now == S::True ? S::True : S::False;
  if (b) return before == S::True ? S::True : S::Unknown;
  if (n) return now == S::True ? S::True : S::Unknown;
  return S::Unknown;
}

std::string loss_notice_text(const CaptureError& e, std::uint64_t loss_id, StreamingState s) {
  std::string text = loss_kind(e).text;
  if (e.kind == K::AccessLost && e.hr != 0) {
    text += fmt::format(" capture_loss_id={} capture_loss_streaming={}", loss_id, name_of(s));
  }
  return text;
}

// --- Switch ---------------------------------------------------------------------------------

std::optional<SwitchMoved> switch_capture_display(DesktopDuplication& dup, SwitchRequestSlot* slot,
                                                  CaptureShared& shared, CaptureClock& clock) {
  if (slot == nullptr || !slot->request_waiting()) return std::nullopt;
  auto req = slot->take();
  if (!req) return std::nullopt;
  const MonoNs start = clock.now_ns();
  auto r = dup.switch_display(req->display);
  if (!r) {
    ZV_WARN(kTarget, "захват на другой дисплей не переведён",
            log::field("dxgi", unsigned{req->display}), log::text("error", r.error().message()));
    slot->complete_switch(
        req->generation,
        std::unexpected(r.error().kind == K::Unavailable ? r.error().detail : r.error().message()));
    return std::nullopt;
  }
  const CaptureGeometry g = dup.geometry();
  shared.set_geometry(g);
  slot->switches.fetch_add(1, std::memory_order_relaxed);
  ZV_INFO(kTarget, "захват переведён на другой дисплей", log::field("dxgi", unsigned{req->display}),
          log::field("width", g.width), log::field("height", g.height),
          log::field("refresh_mhz", g.refresh_mhz),
          log::field("ms", ms_of(clock.now_ns() - start)));
  return SwitchMoved{req->generation, g};
}

// --- Opening --------------------------------------------------------------------------------

std::expected<std::unique_ptr<DesktopDuplication>, CaptureError> open_with_retries(
    CaptureLoopEnv& env) {
  CaptureOpts opts = env.opts;
  opts.pointer_sink.reset();
  const MonoNs start = env.clock.now_ns();
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto dup = env.open ? env.open(opts) : open_duplication(opts);
    const auto elapsed = std::chrono::nanoseconds(env.clock.now_ns() - start);
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    if (dup) {
      if (attempt > 0) {
        ZV_INFO(kTarget, "захват открыт после повторов: рабочий стол сеанса сменился",
                log::field("attempts", attempt + 1), log::field("elapsed_ms", elapsed_ms));
      }
      return dup;
    }
    const OpenRetry next = open_retry(attempt, elapsed, dup.error(), env.opts);
    if (next.budget_spent) {
      ZV_WARN(kTarget, "захват не открылся за отведённое время: рабочий стол недоступен",
              log::field("attempts", attempt + 1), log::field("elapsed_ms", elapsed_ms),
              log::text("error", dup.error().message()));
    }
    if (next.give_up) return dup;
    if (attempt == 0) {
      ZV_INFO(kTarget, "первое открытие захвата отказано — повтор, пока сменяется рабочий стол",
              log::text("error", dup.error().message()), log::field("budget_ms", 10000));
    }
    // The owner's stop ends the retries too: there is nobody left to report the opening to.
    if (!env.clock.sleep_unless_stopped(next.delay, env.stop)) return dup;
  }
}

// --- The loop -------------------------------------------------------------------------------

namespace {

struct Recovery {
  bool recovered = false;
  std::optional<CaptureError> failure;
  std::uint32_t attempts = 0;
  std::uint64_t time_ns = 0;
};

// Sleeps `d` unless stopped. While notices wait in the backlog (the loss notice itself, when
// the channel was full at the loss), the sleep is cut into short pieces that hand them on, so
// the consumer hears of the loss at once and not only when the recovery has ended.
bool sleep_flushing(CaptureLoopEnv& env, CaptureBacklog& backlog, std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kPiece = 10ms;
  for (;;) {
    backlog.flush(env.events);
    if (backlog.empty() || d <= kPiece) return env.clock.sleep_unless_stopped(d, env.stop);
    if (!env.clock.sleep_unless_stopped(kPiece, env.stop)) return false;
    d -= kPiece;
  }
}

Recovery recover_capture(CaptureLoopEnv& env, CaptureBacklog& backlog, DesktopDuplication& dup,
                         CaptureError first) {
  CaptureStats& stats = *env.shared.stats;
  SwitchRequestSlot* slot = env.opts.switch_slot.get();
  const MonoNs r0 = env.clock.now_ns();
  RecoveryCore core(env.opts, slot != nullptr, std::move(first), r0);
  Recovery out;
  MonoNs last_end = r0;
  for (;;) {
    auto delay = core.next_delay(env.clock.now_ns());
    if (auto* e = std::get_if<CaptureError>(&delay)) {
      out.failure = std::move(*e);
      break;
    }
    if (!sleep_flushing(env, backlog, std::get<std::chrono::nanoseconds>(delay))) {
      out.failure =
          CaptureError::recover_exhausted(core.counted_failures(), "остановка потока захвата");
      break;
    }
    ++out.attempts;
    auto moved = switch_capture_display(dup, slot, env.shared, env.clock);
    last_end = env.clock.now_ns();
    if (moved) {
      env.shared.output_switched.store(true, std::memory_order_release);
      slot->complete_switch(moved->generation, {});
      ZV_INFO(kTarget, "захват восстановлен переводом на другой дисплей",
              log::field("attempts", out.attempts), log::text("reason", reason_name(core.error())));
      out.recovered = true;
      break;
    }
    auto r = dup.recover();
    last_end = env.clock.now_ns();
    if (r) {
      const std::uint64_t took = last_end - std::min(last_end, r0);
      stats.recoveries.fetch_add(1, std::memory_order_relaxed);
      stats.add_recovery_us(took / 1000);
      ZV_INFO(kTarget, "захват восстановлен", log::field("capture_recover_ms", ms_of(took)),
              log::field("attempts", core.counted_failures() + 1),
              log::field("recover_calls", out.attempts),
              log::text("reason", reason_name(core.error())));
      out.recovered = true;
      break;
    }
    const std::string text = r.error().message();
    auto f = core.on_failure(std::move(r.error()), last_end);
    if (f.fail) {
      out.failure = std::move(*f.fail);
      break;
    }
    if (f.warn) {
      ZV_WARN(kTarget, "попытка восстановления не удалась", log::text("error", text),
              log::field("attempt", core.counted_failures()),
              log::field("unreported", f.unreported),
              log::field("waiting_s", (last_end - std::min(last_end, r0)) / 1'000'000'000));
    }
  }
  out.time_ns = out.attempts == 0 ? 0 : last_end - std::min(last_end, r0);
  return out;
}

}  // namespace

void run_capture_loop(CaptureLoopEnv& env, std::unique_ptr<DesktopDuplication> dup) {
  CaptureStats& stats = *env.shared.stats;
  CaptureBacklog backlog(env.opts.backlog_bound);
  StreamingWatch streaming{env.registry, env.shared.stats.get()};
  streaming.look_up();
  const auto capped = std::min(env.opts.acquire_timeout, std::chrono::nanoseconds(1ms));
  SwitchRequestSlot* slot = env.opts.switch_slot.get();
  auto count = [&](std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  };

  while (!env.stop.stop_requested()) {
    const auto timeout = backlog.empty() ? env.opts.acquire_timeout : capped;
    // A frame waiting here means the channel is full of frames: a newer one would take the
    // pool slot of a frame still queued for the encoder, so none is taken until it has gone.
    dup->hold_frames(backlog.holds_frame());
    streaming.refresh();
    if (auto moved = switch_capture_display(*dup, slot, env.shared, env.clock)) {
      count(stats.output_notices);
      push_counted(backlog, CaptureEvent{CaptureEvent::OutputChanged{moved->geometry}}, stats);
      const bool gone = backlog.flush(env.events);
      slot->complete_switch(moved->generation, {});
      if (gone) {
        log_consumer_gone();
        break;
      }
    }
    const StreamingState before = read_streaming(streaming.flag);
    // Frames are worked on ahead for the encoder only while a session streams; the frames the
    // encode loop takes meanwhile (at most one a second) it prepares itself.
    if (auto pool = dup->pool()) pool->set_following(before == StreamingState::True);

    auto ev = dup->next(timeout);
    if (!ev) {
      // Loss: announce it at once, then recover.
      CaptureError e = std::move(ev.error());
      const std::uint64_t id = next_capture_loss_id();
      StreamingState now = StreamingState::Unknown;
      if (env.registry.generation() != streaming.generation) {
        auto old = streaming.flag;
        streaming.look_up();
        const bool same = !old.owner_before(streaming.flag) && !streaming.flag.owner_before(old);
        now = same ? read_streaming(streaming.flag) : StreamingState::Unknown;
      } else {
        now = read_streaming(streaming.flag);
      }
      const StreamingState at_loss = streaming_at_loss(before, now);
      const std::string desktop_before = remembered_input_desktop_name();
      count(stats.loss_notices);
      push_counted(
          backlog,
          CaptureEvent{CaptureEvent::Lost{loss_kind(e).kind, loss_notice_text(e, id, at_loss)}},
          stats);
      if (backlog.flush(env.events)) {
        log_consumer_gone();
        break;
      }
      if (!recoverable(e.kind)) {
        ZV_ERROR(kTarget, "захват остановлен: ошибка не лечится пересозданием",
                 log::text("error", e.message()), log::text("reason", reason_name(e)));
        break;
      }
      Recovery r = recover_capture(env, backlog, *dup, std::move(e));
      env.losses.add(CaptureLoss{id, desktop_before, remembered_input_desktop_name(), r.time_ns,
                                 r.attempts, r.recovered, at_loss});
      if (!r.recovered) {
        ZV_ERROR(kTarget, "восстановление захвата не удалось",
                 log::text("error", r.failure->message()));
        const LossNotice n = loss_kind(*r.failure);
        push_counted(backlog, CaptureEvent{CaptureEvent::Lost{n.kind, n.text}}, stats);
        backlog.flush(env.events);
        break;
      }
      const CaptureGeometry g = dup->geometry();
      const bool changed = g != env.shared.geometry();
      env.shared.set_geometry(g);
      const bool switched = env.shared.output_switched.exchange(false, std::memory_order_acq_rel);
      if (changed || switched) {
        count(stats.output_notices);
        push_counted(backlog, CaptureEvent{CaptureEvent::OutputChanged{g}}, stats);
        if (backlog.flush(env.events)) {
          log_consumer_gone();
          break;
        }
      }
      continue;
    }

    if (ev->is<CaptureEvent::Idle>() && !backlog.empty()) {
      if (backlog.flush(env.events)) {
        log_consumer_gone();
        break;
      }
      continue;
    }
    if (ev->is<CaptureEvent::OutputChanged>())
      env.shared.set_geometry(ev->as<CaptureEvent::OutputChanged>().geometry);
    if (ev->is<CaptureEvent::Frame>()) {
      const auto& f = ev->as<CaptureEvent::Frame>();
      count(stats.frames);
      count(stats.dirty_rects, f.dirty.size());
      count(stats.move_rects, f.moves.size());
      if (f.full_damage) count(stats.full_damage_frames);
    } else if (ev->is<CaptureEvent::PointerPosition>() || ev->is<CaptureEvent::PointerShape>()) {
      count(stats.pointer_events);
    } else if (ev->is<CaptureEvent::Idle>()) {
      count(stats.idle_events);
    } else if (ev->is<CaptureEvent::OutputChanged>()) {
      count(stats.output_notices);
    } else if (ev->is<CaptureEvent::Lost>()) {
      count(stats.loss_notices);
    }
    if (ev->is<CaptureEvent::PointerPosition>() && env.opts.pointer_sink) {
      const auto& p = ev->as<CaptureEvent::PointerPosition>();
      env.opts.pointer_sink->note_pointer_position(p.x, p.y, p.visible, p.timestamp_ns);
    } else {
      push_counted(backlog, std::move(*ev), stats);
    }
    if (backlog.flush(env.events)) {
      log_consumer_gone();
      break;
    }
  }

  if (auto failed = backlog.send_final(env.events, env.clock.now_ns())) {
    ZV_DEBUG(kTarget, "конечное событие захвата не доставлено",
             log::text("error", name_of(*failed)));
  }
}

}  // namespace zv::capture
