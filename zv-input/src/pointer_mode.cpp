#include "zv/input/pointer_mode.hpp"

#include <fmt/format.h>

#include <limits>

#include "zv/app/log.hpp"

namespace zv::input {

using app::log::field;
using app::log::text;

namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kWarpWindowMs = 500;
constexpr std::uint32_t kWarpHits = 4;
constexpr std::uint64_t kRepublishMs = 100;
constexpr std::uint8_t kRepublishCount = 10;
constexpr std::uint64_t kLogHoldMs = 1000;

std::int16_t clamp16(std::int32_t v) {
  if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
    return std::numeric_limits<std::int16_t>::max();
  return static_cast<std::int16_t>(v);
}

std::int32_t sat_sub(std::int32_t a, std::int32_t b) {
  const std::int64_t d = std::int64_t{a} - b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      d, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint64_t pointer_mode_since(std::uint64_t now, std::uint64_t then) {
  return now >= then ? now - then : 0;
}

}  // namespace

std::string rect_text(const std::optional<Rect>& r) {
  if (!r) return "-";
  return fmt::format("{},{}-{},{}", r->left, r->top, r->right, r->bottom);
}

PointerModeState::PointerModeState(std::function<void()> wake) : wake_(std::move(wake)) {}

PointerState PointerModeState::published() const {
  std::lock_guard lk(mu_);
  return published_;
}

bool PointerModeState::capture_hidden() const {
  std::lock_guard lk(mu_);
  return capture_hidden_;
}

PointerUpdateFigures PointerModeState::figures() const {
  std::lock_guard lk(figures_mu_);
  auto f = figures_;
  f.updates = updates_.load(std::memory_order_relaxed);
  return f;
}

PointerUpdateFigures PointerModeState::take_figures() {
  std::lock_guard lk(figures_mu_);
  auto f = figures_;
  f.updates = updates_.load(std::memory_order_relaxed);
  figures_.first_change = 0;
  return f;
}

void PointerModeState::reset_history_locked() {
  history_count_ = 0;
  history_head_ = 0;
  warp_ = false;
  moved_ = false;
}

void PointerModeState::hysteresis_locked(bool desired, std::uint64_t now_ms) {
  const std::uint8_t want = desired ? 1 : 0;
  if (candidate_ == want) {
    if (pointer_mode_since(now_ms, candidate_since_ms_) >= kHysteresisMs) {
      relative_ = desired;
      candidate_ = 2;
    }
  } else {
    candidate_ = want;
    candidate_since_ms_ = now_ms;
  }
}

void PointerModeState::evaluate_locked(bool forced, std::uint64_t now_ms) {
  if (forced) {
    // The viewer must show a pointer: no relative mode.
    if (!visible_since_ms_) visible_since_ms_ = now_ms;
    visible_ = true;
    last_pos_.reset();
    // A short run of visibility while relative (a flicker of the capture) keeps the history.
    const bool young = relative_ && pointer_mode_since(now_ms, *visible_since_ms_) < kHysteresisMs;
    if (!young) reset_history_locked();
    if (!relative_) {
      candidate_ = 2;
    } else {
      hysteresis_locked(false, now_ms);
    }
    return;
  }
  visible_since_ms_.reset();
  visible_ = false;
  const bool desired = clipped_ || warp_ ? true : (fullscreen_ ? moved_ : false);
  if (desired == relative_) {
    candidate_ = 2;
  } else {
    hysteresis_locked(desired, now_ms);
  }
}

bool PointerModeState::publish_locked(std::uint64_t now_ms, std::uint64_t stamp_ns, std::int32_t x,
                                      std::int32_t y, bool always) {
  const Triple t{static_cast<std::uint8_t>(visible_), static_cast<std::uint8_t>(clipped_),
                 static_cast<std::uint8_t>(relative_)};
  bool go = false;
  if (t != last_published_ || !has_published_locked()) {
    last_published_ = t;
    republish_left_ = kRepublishCount;
    next_republish_ms_ = now_ms + kRepublishMs;
    go = true;
  } else if (always) {
    go = true;
  } else if (republish_left_ > 0 && now_ms >= next_republish_ms_) {
    --republish_left_;
    next_republish_ms_ = now_ms + kRepublishMs;
    go = true;
  }
  if (go) published_ = {stamp_ns, clamp16(x), clamp16(y), t.visible, t.clipped, t.relative, 0};
  return go;
}

void PointerModeState::pointer_update(std::int32_t x, std::int32_t y, bool shown,
                                      std::uint64_t stamp_ns) {
  updates_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(figures_mu_);
    const auto seen = std::tuple{x, y, shown};
    if (last_seen_ != seen) {
      last_seen_ = seen;
      ++figures_.changes;
      const std::uint64_t at = stamp_ns == 0 ? 1 : stamp_ns;
      if (figures_.first_change == 0) figures_.first_change = at;
      figures_.latest_change = std::max(figures_.latest_change, at);
    }
  }
  bool published = false;
  {
    std::lock_guard lk(mu_);
    capture_hidden_ = !shown;
    const std::uint64_t now_ms = stamp_ns / kNsPerMs;
    // Without a mouse device the system hides the pointer, so the viewer must draw one.
    evaluate_locked(shown || (no_mouse_ && !clipped_), now_ms);
    published = publish_locked(now_ms, stamp_ns, x, y, true);
  }
  if (published && wake_) wake_();
}

const char* pointer_mode_reason(const PointerModeTuple& t) noexcept {
  if (t.visible) return "visible";
  if (t.clipped) return "clip";
  if (t.warp) return "warp";
  if (t.fullscreen && t.moved) return "fullscreen";
  return "none";
}

namespace {
std::size_t reason_index(const char* r) {
  const std::string_view v = r;
  if (v == "visible") return 0;
  if (v == "clip") return 1;
  if (v == "warp") return 2;
  if (v == "fullscreen") return 3;
  return 4;
}
}  // namespace

std::optional<PointerModeLogLimiter::Record> PointerModeLogLimiter::consider(
    const PointerModeTuple& observed, std::uint64_t now_ms) {
  const bool changed = last_observed_ != observed;
  last_observed_ = observed;
  if (changed) {
    if (last_logged_ == observed) {
      held_.reset();
      return std::nullopt;
    }
  } else if (held_ != observed) {
    return std::nullopt;
  }
  const char* reason = pointer_mode_reason(observed);
  auto& last = reason_ms_[reason_index(reason)];
  const bool hold = last_logged_.has_value() && last &&
                    pointer_mode_since(now_ms, *last) < kLogHoldMs &&
                    last_relative_ == observed.relative;
  if (hold) {
    if (changed) {
      ++suppressed_;
      held_ = observed;
    }
    return std::nullopt;
  }
  last = now_ms;
  last_logged_ = observed;
  last_relative_ = observed.relative;
  held_.reset();
  const std::uint64_t suppressed = suppressed_;
  suppressed_ = 0;
  return Record{observed, reason, suppressed};
}

void log_pointer_mode_change(const PointerModeLogLimiter::Record& r, const PointerProbe& probe) {
  const auto& fg = probe.foreground;
  ZV_INFO(kPointerModeLog, "указатель: смена режима", field("visible", r.tuple.visible),
          field("clipped", r.tuple.clipped), field("relative", r.tuple.relative),
          text("reason", r.reason), field("fullscreen", r.tuple.fullscreen),
          field("warp", r.tuple.warp), field("moved", r.tuple.moved),
          text("clip", rect_text(probe.clip)), text("screen", rect_text(probe.virtual_screen)),
          text("window", rect_text(fg ? fg->rect : std::nullopt)),
          text("monitor", rect_text(fg ? fg->monitor : std::nullopt)),
          text("work", rect_text(fg ? fg->work : std::nullopt)),
          field("move_size", fg && fg->move_size), field("zoomed", fg && fg->zoomed),
          text("process", fg ? fg->process : std::string("-")), field("no_mouse", r.tuple.no_mouse),
          field("suppressed", r.suppressed));
}

PointerModePoller::PointerModePoller(std::shared_ptr<PointerModeState> state,
                                     std::shared_ptr<std::atomic<std::uint64_t>> origin_cell,
                                     PointerProbes probes)
    : state_(std::move(state)), origin_cell_(std::move(origin_cell)), probes_(std::move(probes)) {}

std::uint64_t PointerModePoller::pass(std::uint64_t now_ns) {
  const std::uint64_t now_ms = now_ns / kNsPerMs;
  PointerModeState& s = *state_;

  bool poll = false;
  {
    std::lock_guard lk(s.mu_);
    poll = s.capture_hidden_ || (s.has_published_locked() && s.published_.visible == 0);
  }

  if (!last_probe_ms_ || pointer_mode_since(now_ms, *last_probe_ms_) >= kProbeIntervalMs) {
    if (probes_.probe) probe_ = probes_.probe();
    last_probe_ms_ = now_ms;
  }

  std::optional<std::pair<std::int32_t, std::int32_t>> forward;
  if (poll && probes_.cursor_position) {
    if (const auto p = probes_.cursor_position()) {
      const std::uint64_t cell = origin_cell_ ? origin_cell_->load(std::memory_order_acquire) : 0;
      const std::int32_t x = sat_sub(p->first, static_cast<std::int32_t>(cell >> 32));
      const std::int32_t y = sat_sub(p->second, static_cast<std::int32_t>(cell & 0xFFFFFFFFu));
      std::lock_guard lk(s.mu_);
      const auto prev = s.last_pos_;
      s.last_pos_ = std::pair{x, y};
      if (prev && *prev != *s.last_pos_) {
        s.moved_ = true;
        s.history_[s.history_head_] = {x, y, now_ms};
        s.history_head_ = (s.history_head_ + 1) % s.history_.size();
        s.history_count_ = std::min<std::uint32_t>(s.history_count_ + 1, s.history_.size());
        // A program that hides the pointer and keeps putting it back to one point.
        std::uint32_t hits = 0;
        for (std::uint32_t i = 0; i < s.history_count_; ++i) {
          const auto& e = s.history_[i];
          if (e.x == x && e.y == y && pointer_mode_since(now_ms, e.ms) <= kWarpWindowMs) ++hits;
        }
        if (hits >= kWarpHits) s.warp_ = true;
      }
      if (s.capture_hidden_ && s.no_mouse_ && !s.clipped_ && s.has_published_locked() &&
          (clamp16(x) != s.published_.x || clamp16(y) != s.published_.y)) {
        forward = std::pair{x, y};
      }
    }
  }
  if (forward) s.pointer_update(forward->first, forward->second, false, now_ns);

  PointerModeTuple tuple;
  bool published = false;
  {
    std::lock_guard lk(s.mu_);
    const auto& fg = probe_.foreground;
    const std::uint64_t handle = fg ? fg->handle : 0;
    if (handle != s.foreground_) {
      s.foreground_ = handle;
      s.reset_history_locked();
      s.last_pos_.reset();
    }
    bool clipped = false;
    bool fullscreen = false;
    if (probe_.clip) {
      const Rect& c = *probe_.clip;
      const bool whole = probe_.virtual_screen.empty() || c.covers(probe_.virtual_screen);
      const bool move_size = fg && fg->move_size;
      // Programs that keep the pointer out of a task bar clip it to the work area.
      const bool work_area =
          fg && fg->work && fg->monitor && c == *fg->work && *fg->work != *fg->monitor;
      clipped = !whole && !move_size && !work_area;
      fullscreen = fg && fg->rect && !fg->zoomed && fg->monitor && !fg->monitor->empty() &&
                   fg->rect->covers(*fg->monitor) && fg->rect->covers(c);
    }
    s.clipped_ = clipped;
    s.fullscreen_ = fullscreen;
    s.no_mouse_ = probe_.no_mouse;
    if (!s.has_published_locked()) return poll ? kPollSleepMs : kIdleSleepMs;

    const bool forced =
        s.capture_hidden_ ? (s.no_mouse_ && !s.clipped_) : s.published_.visible != 0;
    s.evaluate_locked(forced, now_ms);
    published = s.publish_locked(now_ms, now_ns, s.published_.x, s.published_.y, false);
    tuple = {s.visible_, s.clipped_,  s.fullscreen_, s.warp_,
             s.moved_,   s.relative_, s.no_mouse_,   s.foreground_};
  }
  if (published && s.wake_) s.wake_();
  if (const auto rec = log_.consider(tuple, now_ms)) log_pointer_mode_change(*rec, probe_);
  return poll ? kPollSleepMs : kIdleSleepMs;
}

}  // namespace zv::input
