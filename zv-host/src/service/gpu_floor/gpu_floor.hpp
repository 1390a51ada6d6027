#pragma once
// The GPU clock floor of the host process: the activity board that the session's input,
// cursor and control paths write without blocking, the worker thread "zv-gpu-floor" that
// does all driver work, its scheduling, and the start and bounded stop of the worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>

#include "service/gpu_floor/floor_state.hpp"
#include "zv/runtime/edge_thread.hpp"

namespace zv::host::service {

// Where an activity was seen.
enum class ActivitySource : std::uint8_t { Input = 1, Cursor = 2 };

// A thread's parking place: an unpark before the park makes the park return at once, so a
// wake-up between the last check and the park is never lost. Parks end on the stop token.
class Parker {
 public:
  void unpark();
  // Until unparked or stopped.
  void park(std::stop_token stop);
  // Until unparked, stopped, or the deadline.
  void park_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool token_ = false;
};

// The activity board, shared by the worker, its handle and every producer. Producers touch
// only atomics and, at most, unpark the worker.
struct GpuFloorShared {
  // Cursor event times older than this are taken as this old.
  static constexpr MonoNs kCursorClampNs = 500'000'000;
  // The largest time that fits beside the two source bits of `pending_trigger`.
  static constexpr MonoNs kMaxActivityNs = (MonoNs{1} << 62) - 1;

  std::atomic<std::uint64_t> session_epoch{0};
  std::atomic<MonoNs> session_start{0};
  // 0, or the first unprocessed activity: its time << 2 | its source (1 input, 2 cursor).
  std::atomic<std::uint64_t> pending_trigger{0};
  std::atomic<MonoNs> latest_activity{0};
  std::atomic<std::uint64_t> activity_generation{0};
  std::atomic<std::uint64_t> input_notes{0};
  std::atomic<std::uint64_t> cursor_notes{0};
  std::atomic<bool> session_active{false};
  std::atomic<bool> wake_on_activity{false};  // the worker is parked and wants activity
  std::atomic<bool> worker_started{false};    // the worker may be unparked

  Parker parker;

  // Set once when the worker has finished; only the stop waits for it.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;

  // An input (t = receipt time) or a cursor event (t = event time, 0 = none); lock-free.
  void note_activity(ActivitySource source, MonoNs t);
  // The same at an explicit current time.
  void note_activity_at(ActivitySource source, MonoNs t, MonoNs now);
  // A session became active; always wakes the worker on the change.
  void note_session_start();
  void note_session_start_at(MonoNs now);
  // A session ended (every exit path calls it; repeats do nothing).
  void note_session_end();

 private:
  void wake_worker();
};

// What the worker waits for after a pass.
struct FloorWait {
  enum class Kind : std::uint8_t { Until, Activity };
  Kind kind = Kind::Activity;
  MonoNs deadline = 0;            // Until
  bool wake_on_activity = false;  // Activity: new activity ends the wait too
  friend bool operator==(const FloorWait&, const FloorWait&) = default;
};

// One pass of the worker over the board: session changes, then the activity taken in, then
// the timers, ending in what to wait for. Reads the board, never blocks on it.
class FloorPasses {
 public:
  using BackendName = std::function<std::string()>;
  FloorPasses(GpuFloorShared& board, GpuFloorWorker& worker, BackendName backend_name)
      : board_(board), worker_(worker), backend_name_(std::move(backend_name)) {}

  // `now` is the instant the pass began; the timers read the worker's clock again.
  FloorWait pass(MonoNs now);
  bool session_changed() const;
  bool activity_changed() const;

 private:
  void session_step(MonoNs now);
  void activity_step(MonoNs now);
  FloorWait timer_step();
  void take_counters();
  void extend_hold(MonoNs latest);
  FloorWait wait_for_activity(bool allowed) const;

  GpuFloorShared& board_;
  GpuFloorWorker& worker_;
  BackendName backend_name_;
  std::uint64_t seen_epoch_ = 0;
  std::uint64_t seen_generation_ = 0;
  std::uint64_t seen_input_notes_ = 0;
  std::uint64_t seen_cursor_notes_ = 0;
};

// What the floor needs besides its configuration.
struct GpuFloorDeps {
  std::unique_ptr<ClockBackend> backend;
  FloorMarkerStore marker_store{std::filesystem::path(kFloorMarkerFile)};
  // The encoder backend of the coming session, as text ("nvenc" for NVENC).
  std::function<std::string()> backend_name;
  // True while the machine runs on battery.
  std::function<bool()> on_battery;
};

struct GpuFloorStartConfig {
  GpuFloorConfig floor;
  // How long dropping the handle waits for the worker before it warns.
  std::chrono::milliseconds stop_wait{2000};
};

// The running floor: the board and the worker thread. Dropping it stops the worker.
class GpuFloorHandle {
 public:
  GpuFloorHandle(GpuFloorHandle&&) noexcept = default;
  GpuFloorHandle& operator=(GpuFloorHandle&&) = delete;
  ~GpuFloorHandle() { stop(); }

  // The board for the producers.
  const std::shared_ptr<GpuFloorShared>& board() const { return board_; }
  // Stops the worker and waits for it within the stop wait; a worker still inside a driver
  // call then is warned about and left to finish by itself. Repeats do nothing.
  void stop();

 private:
  friend std::expected<GpuFloorHandle, std::error_code> start_gpu_floor(GpuFloorStartConfig,
                                                                        GpuFloorDeps);
  GpuFloorHandle(std::shared_ptr<GpuFloorShared> board, std::chrono::milliseconds stop_wait)
      : board_(std::move(board)), stop_wait_(stop_wait) {}

  std::shared_ptr<GpuFloorShared> board_;
  std::chrono::milliseconds stop_wait_;
  runtime::EdgeThread thread_;
};

// Starts the worker thread "zv-gpu-floor" (2 MiB of stack); the system error when the thread
// cannot be made (the dependencies are dropped then).
std::expected<GpuFloorHandle, std::error_code> start_gpu_floor(GpuFloorStartConfig config,
                                                               GpuFloorDeps deps);

// Without a worker: resets a floor named by a marker of an earlier run and removes the
// marker. True when no floor is left recorded as held.
bool reset_floor_once(std::unique_ptr<ClockBackend> backend, FloorMarkerStore store);

// The reset of a floor an earlier run left behind, for `--uninstall` and the start-up: a
// fresh idle floor runs the marker's reset once and is dropped. True when no floor is left
// recorded as held (`--uninstall` ignores it).
inline bool reset_leftover_gpu_floor(std::unique_ptr<ClockBackend> backend,
                                     FloorMarkerStore store) {
  return reset_floor_once(std::move(backend), std::move(store));
}

// The environment of the real floor: the process clock, the raw counter, `on_battery`.
FloorEnv process_floor_env(std::function<bool()> on_battery);

}  // namespace zv::host::service
