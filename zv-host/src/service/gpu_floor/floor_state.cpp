/*
 * Keeps a minimum GPU clock locked while there is recent activity, and makes sure the lock can be
 * undone after a crash. Each trigger opens or extends a hold window; the first one that finds no
 * floor writes a marker to disk and then locks the clocks. A floor stays recorded in held_ until a
 * reset succeeds, so it can outlive its window, its session and the open device. Failures switch
 * the feature off for a session or for the process, or leave it to the next window. Recovery from
 * a marker reuses the ordinary release path.
 */
#include "service/gpu_floor/floor_state.hpp"

#include <algorithm>
#include <limits>

#include "zv/app/log.hpp"

namespace zv::host::service {

namespace {

using app::log::field;

constexpr MonoNs kSaturated = std::numeric_limits<MonoNs>::max();

MonoNs add_sat(MonoNs a, MonoNs b) {
  // Compares against the remaining room instead of adding first, so the test itself cannot wrap
  // around.
  return a > kSaturated - b ? kSaturated : a + b;
}
MonoNs sub_sat(MonoNs a, MonoNs b) {
  // Time stamps may arrive out of order; 5 minus 8 gives 0 here, not a huge unsigned value.
  return a > b ? a - b : 0;
}
std::uint64_t to_us(MonoNs ns) {
  return ns / 1000;
}
std::uint64_t to_ms(MonoNs ns) {
  return ns / 1'000'000;
}

void add_sample(std::uint64_t& sum, std::uint64_t& max, std::uint64_t value) {
  sum = add_sat(sum, value);
  max = std::max(max, value);
}

// retry_base × 2^(failures − 1), capped at the larger of retry_base and 60 s.
MonoNs retry_delay(MonoNs base, std::uint32_t failures) {
  // With a 10 s base, failures 1 to 4 wait 10, 20, 40 and 60 s. A 90 s base is its own cap and
  // stays at 90 s.
  const MonoNs cap = std::max(base, kMaxRetryNs);
  MonoNs delay = base;
  for (std::uint32_t i = 1; i < failures && delay < cap; ++i) delay = add_sat(delay, delay);
  return std::min(delay, cap);
}

void log_unavailable(std::string_view reason, std::string_view detail) {
  ZV_INFO(kGpuFloorTarget, "прогрев GPU (NVML): недоступен", field("reason", reason),
          field("detail", detail));
}

}  // namespace

std::string_view name_of(TriggerKind kind) noexcept {
  switch (kind) {
    case TriggerKind::Input:
      return "input";
    case TriggerKind::Cursor:
      return "cursor";
    case TriggerKind::Session:
      return "session";
  }
  return "input";
}

GpuFloorWorker::GpuFloorWorker(const GpuFloorConfig& config, std::unique_ptr<ClockBackend> backend,
                               FloorMarkerStore store, FloorEnv env)
    : backend_(std::move(backend)),
      store_(std::move(store)),
      env_(std::move(env)),
      retry_base_ns_(config.window_ns),
      min_mhz_(config.min_mhz),
      max_mhz_(config.max_mhz),
      on_battery_(config.on_battery),
      window_ns_(config.window_ns) {}

void GpuFloorWorker::begin_session(MonoNs now, std::string_view backend_name) {
  if (session_) end_session(now);
  session_ = true;
  off_for_session_ = false;
  stats_ = {};
  last_activity_ = now;
  if (held_) {
    // A floor whose release failed is still locked: this session leaves it to the retries.
    off_for_session_ = true;
    return;
  }
  // Unlike off_for_session_, this flag is not cleared above, so a permanent failure also silences
  // later sessions.
  if (off_for_process_) return;
  if (backend_name == "nvenc") {
    open_device();
    return;
  }
  off_for_session_ = true;
  log_unavailable("backend", backend_name);
}

// Reports failure only through an empty device_, which callers must check; handle_failure() has by
// then decided whether another attempt is allowed.
void GpuFloorWorker::open_device() {
  const MonoNs started = now();
  auto opened = backend_->open_device(min_mhz_, max_mhz_);
  if (!opened) {
    handle_failure(opened.error());
    return;
  }
  ZV_INFO(kGpuFloorTarget, "прогрев GPU (NVML): готов", field("gpu", opened->name),
          field("pci", opened->bus_id), field("driver", opened->driver),
          field("min_mhz", opened->min_mhz), field("max_mhz", opened->max_mhz),
          field("min_src", opened->min_src), field("init_ms", to_ms(sub_sat(now(), started))));
  device_ = std::move(*opened);
}

void GpuFloorWorker::trigger(MonoNs t, TriggerKind kind, MonoNs now) {
  if (!session_) return;
  // Must be read before last_activity_ is overwritten, or the logged idle time would be 0.
  const MonoNs idle = last_activity_ ? sub_sat(t, *last_activity_) : 0;
  last_activity_ = std::max(last_activity_.value_or(0), t);
  if (window_ns_ == 0) return;
  const MonoNs end = add_sat(t, window_ns_);

  // Inside a window a trigger only moves the end. With a 2 s window ending at 5 s, a trigger at 4
  // s moves it to 6 s, while a late one stamped 2.5 s leaves it at 5 s.
  if (hold_until_ && t < *hold_until_) {
    hold_until_ = std::max(*hold_until_, end);
    return;
  }
  // Triggers during a battery skip do not extend it, so the power source is looked at again even
  // under steady input.
  if (battery_skip_until_ && t < *battery_skip_until_) return;
  if (!on_battery_ && env_.on_battery && env_.on_battery()) {
    // Not checked again before the end of this window.
    battery_skip_until_ = end;
    ++stats_.battery;
    return;
  }
  battery_skip_until_.reset();
  // Set before the lock is attempted, so a failed attempt is not repeated by each trigger in the
  // same window.
  hold_until_ = end;

  // A floor still held from an earlier window simply carries on, without a second lock call.
  if (held_ || off_for_process_ || off_for_session_) return;
  if (!device_) {
    open_device();
    if (!device_) return;
  }
  const std::string bus_id = device_->bus_id;
  const std::uint32_t min_mhz = device_->min_mhz;
  const std::uint32_t max_mhz = device_->max_mhz;
  if (!marker_written_) {
    // The clocks are never locked without a marker on disk that names them.
    if (auto w = store_.write(make_floor_marker(bus_id, min_mhz, max_mhz)); !w) {
      handle_failure(NvmlFailure{w.error().message(), "marker_write", FailureKind::PerSession});
      return;
    }
    marker_written_ = true;
  }

  // The parameter now hides the method of the same name, hence this->.
  const MonoNs before = this->now();
  auto locked = backend_->lock_clocks(min_mhz, max_mhz);
  const MonoNs call = sub_sat(this->now(), before);
  if (!locked) {
    const FailureKind failure_kind = locked.error().kind;
    handle_failure(locked.error());
    // No lock will follow in this process, so the marker has no purpose. After a transient failure
    // it stays and the next attempt reuses it.
    if (failure_kind == FailureKind::Permanent) remove_marker();
    return;
  }
  // Queueing delay plus the call: a trigger at 1000 us handled at 1300 us with a 200 us call gives
  // 500 us.
  const MonoNs lag = add_sat(sub_sat(now, t), call);
  ++stats_.locks;
  add_sample(stats_.lag_us_sum, stats_.lag_us_max, to_us(lag));
  add_sample(stats_.lock_us_sum, stats_.lock_us_max, to_us(call));
  // Only a successful lock ends the run of errors; merely reopening the device does not.
  stats_.error_run = 0;
  held_ = HeldFloor{bus_id, add_sat(now, call), false, false};
  ZV_INFO(kGpuFloorTarget, "прогрев GPU: пол частоты установлен", field("trigger", name_of(kind)),
          field("idle_ms", to_ms(idle)), field("lag_us", to_us(lag)), field("call_us", to_us(call)),
          field("min_mhz", min_mhz), field("max_mhz", max_mhz),
          field("t_qpc", env_.counter_now ? env_.counter_now() : std::uint64_t{0}));
}

// Returns true when no floor is left, including when none was held. On failure held_ stays set, so
// the caller must keep the marker.
bool GpuFloorWorker::release(MonoNs now, std::string_view reason) {
  if (!held_) return true;
  const MonoNs before = this->now();
  auto reset = device_ ? backend_->reset_clocks() : backend_->reset_clocks_by_bus_id(held_->bus_id);
  const MonoNs call = sub_sat(this->now(), before);
  if (reset) {
    // Needs locked_at, so it is computed before held_ is cleared.
    const std::uint64_t held_ms = to_ms(sub_sat(now, held_->locked_at));
    held_.reset();
    ++stats_.resets;
    retry_at_.reset();
    release_failures_ = 0;
    add_sample(stats_.reset_us_sum, stats_.reset_us_max, to_us(call));
    stats_.held_ms = add_sat(stats_.held_ms, held_ms);
    ZV_INFO(kGpuFloorTarget, "прогрев GPU: пол частоты снят", field("reason", reason),
            field("held_ms", held_ms), field("call_us", to_us(call)),
            field("t_qpc", env_.counter_now ? env_.counter_now() : std::uint64_t{0}));
    return true;
  }
  const NvmlFailure& f = reset.error();
  held_->reset_failed = true;
  ++release_failures_;
  // The count survives session changes and is cleared only by a successful reset, so a new session
  // does not restart the backoff.
  if (release_failures_ <= kMaxReleaseRetries && f.kind != FailureKind::Permanent) {
    retry_at_ = add_sat(now, retry_delay(retry_base_ns_, release_failures_));
  } else {
    retry_at_.reset();  // only the stop tries once more
  }
  ++stats_.errors;
  ZV_WARN(kGpuFloorTarget, "прогрев GPU: пол частоты не снят — повтор через окно и при выходе",
          field("reason", reason), field("error", f.reason), field("detail", f.detail));
  // Later attempts name the device by its bus id.
  drop_device();
  return false;
}

void GpuFloorWorker::end_session(MonoNs now) {
  if (!session_) return;
  // Comes before drop_device() so that the open device can be used, and before the summary so that
  // this reset is counted.
  if (held_) release(now, "session_end");
  hold_until_.reset();
  battery_skip_until_.reset();
  session_ = false;
  drop_device();
  const auto& s = stats_;
  ZV_INFO(kGpuFloorTarget, "прогрев GPU (NVML): итог сеанса", field("locks", s.locks),
          field("resets", s.resets), field("lag_us_avg", s.locks ? s.lag_us_sum / s.locks : 0),
          field("lag_us_max", s.lag_us_max),
          field("lock_us_avg", s.locks ? s.lock_us_sum / s.locks : 0),
          field("lock_us_max", s.lock_us_max),
          field("reset_us_avg", s.resets ? s.reset_us_sum / s.resets : 0),
          field("reset_us_max", s.reset_us_max), field("held_ms", s.held_ms),
          field("trig_input", s.trig_input), field("trig_cursor", s.trig_cursor),
          field("trig_session", s.trig_session), field("battery", s.battery),
          field("errors", s.errors));
}

void GpuFloorWorker::stop(MonoNs now) {
  if (held_) release(now, "stop");
  // If the release above failed, held_ is still set and end_session() tries again, this time by
  // bus id.
  if (session_) end_session(now);
  if (!held_) {
    remove_marker();
    return;
  }
  ZV_WARN(kGpuFloorTarget,
          "прогрев GPU (NVML): пол не снят при остановке — маркер оставлен, сброс при следующем "
          "старте или --uninstall");
}

void GpuFloorWorker::recover_from_marker(MonoNs now) {
  auto marker = store_.read();
  if (!marker) return;
  ZV_INFO(kGpuFloorTarget, "прогрев GPU (NVML): маркер пола после сбоя — сбрасываю",
          field("pci", marker->bus_id), field("pid", marker->pid), field("unix_s", marker->unix_s),
          field("min_mhz", marker->min_mhz), field("max_mhz", marker->max_mhz));
  marker_written_ = true;
  // Poses as a floor locked just now, so release() can undo it by bus id with no device open and
  // the earlier process's time is not added to held_ms. If the reset fails, held_ and the marker
  // both remain.
  held_ = HeldFloor{marker->bus_id, now, false, true};
  if (release(now, "recover")) remove_marker();
}

void GpuFloorWorker::remove_marker() {
  if (!marker_written_) return;
  if (auto r = store_.remove(); !r) {
    ZV_WARN(kGpuFloorTarget, "прогрев GPU (NVML): маркер пола не удалён",
            field("error", r.error().message()));
    // The flag stays set, so a later call tries the removal again.
    return;
  }
  marker_written_ = false;
}

void GpuFloorWorker::drop_device() {
  // Pairs each close with a successful open; release() and handle_failure() can get here with no
  // device.
  if (!device_) return;
  device_.reset();
  backend_->close_device();
}

void GpuFloorWorker::handle_failure(const NvmlFailure& f) {
  switch (f.kind) {
    case FailureKind::Permanent:
      off_for_process_ = true;
      log_unavailable(f.reason, f.detail);
      break;
    case FailureKind::PerSession:
      off_for_session_ = true;
      log_unavailable(f.reason, f.detail);
      break;
    case FailureKind::Transient:
      ++stats_.errors;
      ++stats_.error_run;
      if (!first_error_warned_) {
        first_error_warned_ = true;
        ZV_WARN(kGpuFloorTarget, "прогрев GPU (NVML): ошибка — повтор init на следующем окне",
                field("reason", f.reason), field("detail", f.detail),
                field("run", stats_.error_run));
      } else {
        ZV_DEBUG(kGpuFloorTarget, "прогрев GPU (NVML): ошибка", field("reason", f.reason),
                 field("detail", f.detail), field("run", stats_.error_run));
      }
      break;
  }
  // Whatever the kind, the device is closed, so a retry in a later window starts with a fresh
  // open.
  drop_device();
  if (f.kind == FailureKind::Transient && stats_.error_run >= kTransientFailuresPerSession) {
    off_for_session_ = true;
    log_unavailable("too_many_errors", f.detail);
  }
}

}  // namespace zv::host::service
