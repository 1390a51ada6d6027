/*
 * Turns activity and session notes from producer threads into floor decisions taken on one worker
 * thread. Producers write atomics on a shared board and unpark the worker only when it has asked
 * for activity or the session changed. The worker alternates a pass and a wait until it is
 * stopped: a pass handles a session change, then activity, then the timers, and the timers choose
 * what the next wait listens for. A marker from an earlier run is dealt with before the first
 * pass, and the worker's own stop runs after the last. The handle and the thread share ownership
 * of the board, so either may outlive the other.
 */
#include "service/gpu_floor/gpu_floor.hpp"

#include <algorithm>

#include "zv/app/log.hpp"
#include "zv/capture/clock.hpp"

namespace zv::host::service {

namespace {

using app::log::field;

// Layout of the pending word: the time sits above two source bits, so shift and mask must change
// together. Time 5 from Input packs to 5 << 2 | 1 = 21, which unpacks as 21 & 3 = 1 and 21 >> 2 =
// 5.
constexpr std::uint64_t kSourceBits = 2;
constexpr std::uint64_t kSourceMask = 3;
constexpr MonoNs kResetWindowNs = 2'000'000'000;
constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

// Codes 1 and 2 are the ActivitySource values. Session triggers do not pass through the pending
// word; session_step raises them itself.
TriggerKind kind_of_code(std::uint64_t code) {
  switch (code) {
    case 1:
      return TriggerKind::Input;
    case 2:
      return TriggerKind::Cursor;
    default:
      return TriggerKind::Session;
  }
}

// Carries a process-clock deadline over to the steady clock by its remaining time, so the two
// clocks need no common origin: at 10 s, a deadline of 12 s becomes steady now plus 2 s. A past
// deadline returns first, because the unsigned subtraction would wrap to a huge wait.
std::chrono::steady_clock::time_point steady_at(MonoNs deadline) {
  const MonoNs now = capture::mono_now_ns();
  const auto steady_now = std::chrono::steady_clock::now();
  if (deadline <= now) return steady_now;
  return steady_now + std::chrono::nanoseconds(deadline - now);
}

}  // namespace

void Parker::unpark() {
  {
    // Setting the token under the mutex keeps it from slipping in between the parker's check and
    // its sleep, where the notify would be missed.
    std::lock_guard lock(mutex_);
    token_ = true;
  }
  cv_.notify_one();
}

void Parker::park(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // A stop request also ends this wait with the token still unset, so a return does not prove an
  // unpark. Several unparks before a park merge into one token, which is why callers recheck their
  // condition in a loop.
  cv_.wait(lock, stop, [this] { return token_; });
  token_ = false;
}

void Parker::park_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, stop, deadline, [this] { return token_; });
  token_ = false;
}

void GpuFloorShared::note_activity(ActivitySource source, MonoNs t) {
  note_activity_at(source, t, capture::mono_now_ns());
}

void GpuFloorShared::note_activity_at(ActivitySource source, MonoNs t, MonoNs now) {
  if (!session_active.load()) return;
  if (source == ActivitySource::Cursor) {
    if (t == 0) t = now;
    // Example with now = 10 s: a cursor time of 9.2 s is raised to 9.5 s, and one of 11 s is
    // lowered to 10 s. The test against the clamp keeps the subtraction from wrapping shortly
    // after the clock's start.
    const MonoNs oldest = now > kCursorClampNs ? now - kCursorClampNs : 0;
    t = std::clamp(t, oldest, now);
  }
  // The upper bound keeps the shift by two from pushing time bits out of the 64-bit word.
  t = std::clamp<MonoNs>(t, 1, kMaxActivityNs);
  std::uint64_t none = 0;
  // Succeeds only while the slot is empty, so the first activity since the worker last emptied it
  // stays; later ones show up through latest_activity.
  pending_trigger.compare_exchange_strong(none,
                                          (t << kSourceBits) | static_cast<std::uint64_t>(source));
  MonoNs latest = latest_activity.load();
  // A failed exchange reloads `latest`, so the loop ends once the stored time is at least `t`;
  // concurrent producers can never move it backwards.
  while (latest < t && !latest_activity.compare_exchange_weak(latest, t)) {
  }
  (source == ActivitySource::Input ? input_notes : cursor_notes).fetch_add(1);
  // The generation moves after the data above, so a worker that sees the new value also sees the
  // activity. It must also precede the flag exchange, which wait_as_planned relies on; the
  // exchange lets just one of several producers do the unpark.
  activity_generation.fetch_add(1);
  if (wake_on_activity.exchange(false)) wake_worker();
}

void GpuFloorShared::note_session_start() {
  note_session_start_at(capture::mono_now_ns());
}

void GpuFloorShared::note_session_start_at(MonoNs now) {
  // Stored before the active flag, so a worker that finds the session active reads a start time at
  // least this recent. A repeated start refreshes the time but changes no epoch.
  session_start.store(now);
  if (!session_active.exchange(true)) {
    session_epoch.fetch_add(1);
    wake_worker();
  }
}

void GpuFloorShared::note_session_end() {
  if (session_active.exchange(false)) {
    session_epoch.fetch_add(1);
    wake_worker();
  }
}

void GpuFloorShared::wake_worker() {
  // A note made before the worker is up needs no unpark: the first pass finds it by comparing the
  // epoch with its initial 0.
  if (worker_started.load()) parker.unpark();
}

bool FloorPasses::session_changed() const {
  return board_.session_epoch.load() != seen_epoch_;
}

bool FloorPasses::activity_changed() const {
  return board_.activity_generation.load() != seen_generation_;
}

FloorWait FloorPasses::pass(MonoNs now) {
  session_step(now);
  activity_step(now);
  return timer_step();
}

// Credits the notes made since the last call to the running session. The seen values advance even
// without a session, so no note is counted twice.
void FloorPasses::take_counters() {
  const std::uint64_t input = board_.input_notes.load();
  const std::uint64_t cursor = board_.cursor_notes.load();
  if (worker_.session_active()) {
    worker_.stats().trig_input += input - seen_input_notes_;
    worker_.stats().trig_cursor += cursor - seen_cursor_notes_;
  }
  seen_input_notes_ = input;
  seen_cursor_notes_ = cursor;
}

void FloorPasses::session_step(MonoNs now) {
  const std::uint64_t epoch = board_.session_epoch.load();
  // Comparing epochs rather than the active flag catches an end and a new start between two
  // passes: the flag reads true both times, but the epoch moved by 2, so the old session is ended
  // and a new one begun.
  if (epoch == seen_epoch_) return;
  if (worker_.session_active()) {
    take_counters();
    worker_.end_session(now);
  }
  if (board_.session_active.load()) {
    const std::string name = backend_name_ ? backend_name_() : std::string();
    worker_.begin_session(now, name);
    worker_.stats().trig_session += 1;
    // The session may have started after this pass read its clock, so the minimum keeps the
    // trigger time from lying in the future.
    worker_.trigger(std::min(now, board_.session_start.load()), TriggerKind::Session, now);
  }
  // Records the epoch read at the top, not the current one, so a change during the driver work
  // above is handled by the next pass.
  seen_epoch_ = epoch;
}

void FloorPasses::extend_hold(MonoNs latest) {
  auto& last = worker_.last_activity();
  last = std::max(last.value_or(0), latest);
  auto& hold = worker_.hold_until();
  if (hold && latest < *hold) {
    // Adds the window without overflow by capping it at the room left above `latest`. With a 5 s
    // window, activity at 12 s moves a hold ending at 15 s to 17 s; activity at or after 15 s
    // leaves it alone, and the hold never shrinks.
    const MonoNs end = latest + std::min(worker_.window_ns(), ~MonoNs{0} - latest);
    hold = std::max(*hold, end);
  }
}

void FloorPasses::activity_step(MonoNs now) {
  // Read before the slot is emptied: activity noted after this load leaves the generation
  // different from the seen one, so the next pass looks again, even if its word was already taken
  // here.
  const std::uint64_t generation = board_.activity_generation.load();
  if (generation == seen_generation_) return;
  const std::uint64_t word = board_.pending_trigger.exchange(0);
  const MonoNs latest = std::min(now, board_.latest_activity.load());
  take_counters();
  seen_generation_ = generation;

  if (word != 0) {
    const TriggerKind kind = kind_of_code(word & kSourceMask);
    const MonoNs t = std::min(now, word >> kSourceBits);
    worker_.trigger(t, kind, now);
    // The newest activity may be later than the first. Inside the hold it only extends it; with a
    // hold ending at 12 s and activity at 13 s, a second trigger is needed. It reuses the first
    // one's kind because latest_activity carries no source.
    if (latest > t && worker_.session_active()) {
      const auto& hold = worker_.hold_until();
      if (hold && latest < *hold) {
        extend_hold(latest);
      } else {
        worker_.last_activity() = std::max(worker_.last_activity().value_or(0), latest);
        worker_.trigger(latest, kind, now);
      }
    }
  } else if (worker_.session_active()) {
    extend_hold(latest);
  }
}

FloorWait FloorPasses::wait_for_activity(bool allowed) const {
  return FloorWait{FloorWait::Kind::Activity, 0,
                   allowed && worker_.session_active() && !worker_.off_for_process() &&
                       !worker_.off_for_session()};
}

FloorWait FloorPasses::timer_step() {
  // Read afresh, since the driver calls in the steps before may have taken long enough for the
  // pass's instant to be stale.
  const MonoNs now = worker_.env().now();
  auto window_open = [&] {
    return worker_.session_active() && worker_.hold_until() && now < *worker_.hold_until();
  };
  if (!worker_.held()) return wait_for_activity(true);
  if (window_open()) return FloorWait{FloorWait::Kind::Until, *worker_.hold_until(), false};

  const auto& retry = worker_.retry_at();
  // The first release is tried as soon as the window is over; after a failure, only once the retry
  // instant has come.
  if (!worker_.held()->reset_failed || (retry && now >= *retry)) {
    worker_.release(now, worker_.held()->from_marker ? "recover" : "window");
    if (!worker_.held()) return wait_for_activity(true);
  }
  if (window_open()) return FloorWait{FloorWait::Kind::Until, *worker_.hold_until(), false};
  if (worker_.retry_at()) return FloorWait{FloorWait::Kind::Until, *worker_.retry_at(), false};
  // No retry left: only a session change or the stop tries again.
  return wait_for_activity(false);
}

FloorEnv process_floor_env(std::function<bool()> on_battery) {
  FloorEnv env;
  env.now = [] { return capture::mono_now_ns(); };
  env.counter_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  env.on_battery = std::move(on_battery);
  return env;
}

namespace {

void wait_as_planned(const FloorWait& wait, std::stop_token stop, GpuFloorShared& board,
                     const FloorPasses& passes, const FloorEnv& env) {
  if (wait.kind == FloorWait::Kind::Until) {
    // Activity does not end this wait: it is taken in at the deadline.
    while (!stop.stop_requested() && !passes.session_changed() && env.now() < wait.deadline)
      board.parker.park_until(stop, steady_at(wait.deadline));
  } else {
    // The flag is raised before the generation is checked, while a producer moves the generation
    // before it takes the flag. So either the check sees the activity or the producer sees the
    // flag and unparks, and no wake-up is lost.
    board.wake_on_activity.store(wait.wake_on_activity);
    while (!stop.stop_requested() && !passes.session_changed() &&
           !(wait.wake_on_activity && passes.activity_changed()))
      board.parker.park(stop);
  }
  board.wake_on_activity.store(false);
}

void run_worker(std::stop_token stop, GpuFloorShared& board, const GpuFloorConfig& config,
                GpuFloorDeps deps) {
  const FloorEnv env = process_floor_env(std::move(deps.on_battery));
  {
    GpuFloorWorker worker(config, std::move(deps.backend), std::move(deps.marker_store), env);
    board.worker_started.store(true);
    FloorPasses passes(board, worker, std::move(deps.backend_name));
    bool failed = false;
    try {
      worker.recover_from_marker(env.now());
      while (!stop.stop_requested()) {
        const FloorWait wait = passes.pass(env.now());
        wait_as_planned(wait, stop, board, passes, env);
      }
    } catch (...) {
      failed = true;
    }
    try {
      if (failed) {
        // An exception may have skipped the reset at the end of wait_as_planned, and producers
        // would go on unparking a worker that no longer listens.
        board.wake_on_activity.store(false);
        ZV_ERROR(kGpuFloorTarget, "прогрев GPU (NVML): паника потока — снимаю пол перед выходом");
        // A marker written just before a lock names the floor even when none is recorded.
        if (!worker.held()) worker.recover_from_marker(env.now());
      }
      worker.stop(env.now());
    } catch (...) {
      ZV_ERROR(kGpuFloorTarget,
               "прогрев GPU (NVML): паника при аварийном сбросе — маркер оставлен для "
               "восстановления");
    }
    {
      // Set under the mutex so the handle cannot miss the notify between its check and its sleep.
      std::lock_guard lock(board.done_mutex);
      board.done = true;
    }
    board.done_cv.notify_all();
  }
}

}  // namespace

std::expected<GpuFloorHandle, std::error_code> start_gpu_floor(GpuFloorStartConfig config,
                                                               GpuFloorDeps deps) {
  auto board = std::make_shared<GpuFloorShared>();
  GpuFloorHandle handle(board, config.stop_wait);
  const GpuFloorConfig floor = config.floor;
  auto thread = runtime::EdgeThread::start(
      {.name = "zv-gpu-floor", .stack_bytes = kWorkerStackBytes},
      [board, floor, deps = std::move(deps)](std::stop_token stop) mutable {
        run_worker(stop, *board, floor, std::move(deps));
      });
  // The handle has no thread yet, so its destructor returns from stop() without waiting.
  if (!thread) return std::unexpected(thread.error().code);
  handle.thread_ = std::move(*thread);
  ZV_INFO(kGpuFloorTarget, "прогрев GPU: режим warm=nvml — пол частоты на окно активности",
          field("window_ms", floor.window_ns / 1'000'000), field("on_battery", floor.on_battery),
          field("min_mhz", floor.min_mhz), field("max_mhz", floor.max_mhz));
  return handle;
}

void GpuFloorHandle::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  bool done = false;
  {
    std::unique_lock lock(board_->done_mutex);
    // Returns the predicate's value, so a worker that finishes right at the timeout still counts
    // as done and is joined.
    done = board_->done_cv.wait_for(lock, stop_wait_, [this] { return board_->done; });
  }
  if (!done) {
    // The worker is inside a driver call that does not return. The host's stop must not hang
    // on the driver, so this is the one thread the program leaves running: it owns the board
    // and its dependencies, finishes the stop itself if the call ever returns, and a marker on
    // disk covers a process that ends meanwhile.
    ZV_WARN(kGpuFloorTarget,
            "прогрев GPU (NVML): поток не остановился вовремя — пол снимет маркер при следующем "
            "старте",
            field("wait_ms", static_cast<std::uint64_t>(stop_wait_.count())));
    thread_.detach();
    return;
  }
  thread_.join();
}

// Runs on the caller's thread with no passes, so a reset that fails is not retried on a timer
// here; the result then is false.
bool reset_floor_once(std::unique_ptr<ClockBackend> backend, FloorMarkerStore store) {
  const FloorEnv env = process_floor_env({});
  GpuFloorWorker worker(GpuFloorConfig{kResetWindowNs, 0, 0, false}, std::move(backend),
                        std::move(store), env);
  worker.recover_from_marker(env.now());
  return !worker.held();
}

}  // namespace zv::host::service
