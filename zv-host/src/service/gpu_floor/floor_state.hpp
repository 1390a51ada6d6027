#pragma once
// The state of the GPU clock floor and the decisions taken on it, all on the floor's worker
// thread: what an activity does (open the driver, write the crash marker, lock the clocks,
// or only extend the window), how a floor is released and a failed release retried, how
// driver failures switch the floor off for the session or for good, and the session summary.
//
// Times are instants in nanoseconds of the process clock. The state reads the time only
// through its environment, to measure its own driver calls.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/gpu_floor/marker.hpp"
#include "service/nvml/clock_backend.hpp"

namespace zv::host::service {

using MonoNs = std::uint64_t;

inline constexpr std::string_view kGpuFloorTarget = "zv_host::service::gpu_floor";

// Longest pause between two automatic release attempts when the window is shorter.
inline constexpr MonoNs kMaxRetryNs = 60'000'000'000ull;
// Consecutive failed releases after which only the stop tries again.
inline constexpr std::uint32_t kMaxReleaseRetries = 9;
// Consecutive transient failures that switch the floor off for the session.
inline constexpr std::uint32_t kTransientFailuresPerSession = 3;

enum class TriggerKind : std::uint8_t { Input, Cursor, Session };
std::string_view name_of(TriggerKind kind) noexcept;

struct GpuFloorConfig {
  MonoNs window_ns = 0;       // the activity window and the base of the retry schedule
  std::uint32_t min_mhz = 0;  // 0 = chosen from the device
  std::uint32_t max_mhz = 0;  // 0 = the device maximum
  bool on_battery = false;    // also warm while the machine runs on battery
};

// What the state asks of the world besides the driver and the marker file.
struct FloorEnv {
  std::function<MonoNs()> now;                 // the current instant
  std::function<std::uint64_t()> counter_now;  // raw monotonic counter, for t_qpc
  std::function<bool()> on_battery;            // the machine runs on battery
};

// A floor believed locked.
struct HeldFloor {
  std::string bus_id;
  MonoNs locked_at = 0;
  bool reset_failed = false;  // a release of this floor failed
  bool from_marker = false;   // taken from a crash marker of an earlier run
};

// One session's figures, in the order of the summary.
struct FloorSessionStats {
  std::uint64_t lag_us_sum = 0;
  std::uint64_t lag_us_max = 0;
  std::uint64_t lock_us_sum = 0;
  std::uint64_t lock_us_max = 0;
  std::uint64_t reset_us_sum = 0;
  std::uint64_t reset_us_max = 0;
  std::uint64_t held_ms = 0;
  std::uint64_t trig_input = 0;
  std::uint64_t trig_cursor = 0;
  std::uint64_t trig_session = 0;
  std::uint32_t locks = 0;
  std::uint32_t resets = 0;
  std::uint32_t battery = 0;
  std::uint32_t errors = 0;
  std::uint32_t error_run = 0;  // consecutive transient failures
};

class GpuFloorWorker {
 public:
  GpuFloorWorker(const GpuFloorConfig& config, std::unique_ptr<ClockBackend> backend,
                 FloorMarkerStore store, FloorEnv env);
  GpuFloorWorker(const GpuFloorWorker&) = delete;
  GpuFloorWorker& operator=(const GpuFloorWorker&) = delete;

  // Begins a session (ending an active one first); only the "nvenc" backend warms.
  void begin_session(MonoNs now, std::string_view backend_name);
  // Ends the session: releases a held floor, closes the driver, logs the summary.
  void end_session(MonoNs now);
  // An activity at `t`, handled at `now`.
  void trigger(MonoNs t, TriggerKind kind, MonoNs now);
  // Releases a held floor; false when the release failed (the floor stays held).
  bool release(MonoNs now, std::string_view reason);
  // The worker ends: releases, ends the session, removes the marker or says it stays.
  void stop(MonoNs now);
  // Resets a floor named by a marker that an earlier run left behind.
  void recover_from_marker(MonoNs now);

  // What the worker's scheduling reads and writes.
  const std::optional<HeldFloor>& held() const { return held_; }
  std::optional<MonoNs>& hold_until() { return hold_until_; }
  const std::optional<MonoNs>& retry_at() const { return retry_at_; }
  std::optional<MonoNs>& last_activity() { return last_activity_; }
  MonoNs window_ns() const { return window_ns_; }
  bool session_active() const { return session_; }
  bool off_for_process() const { return off_for_process_; }
  bool off_for_session() const { return off_for_session_; }
  bool marker_written() const { return marker_written_; }
  bool device_open() const { return device_.has_value(); }
  std::uint32_t release_failures() const { return release_failures_; }
  FloorSessionStats& stats() { return stats_; }
  const FloorEnv& env() const { return env_; }

 private:
  void open_device();
  void handle_failure(const NvmlFailure& f);
  void drop_device();
  void remove_marker();
  MonoNs now() const { return env_.now(); }

  std::unique_ptr<ClockBackend> backend_;
  FloorMarkerStore store_;
  FloorEnv env_;

  std::optional<DeviceInfo> device_;
  std::optional<HeldFloor> held_;
  MonoNs retry_base_ns_;
  std::uint32_t min_mhz_;
  std::uint32_t max_mhz_;
  bool on_battery_;
  MonoNs window_ns_;
  std::optional<MonoNs> hold_until_;
  std::optional<MonoNs> battery_skip_until_;
  std::optional<MonoNs> retry_at_;
  std::optional<MonoNs> last_activity_;
  FloorSessionStats stats_;
  std::uint32_t release_failures_ = 0;
  bool session_ = false;
  bool off_for_process_ = false;
  bool off_for_session_ = false;
  bool first_error_warned_ = false;
  bool marker_written_ = false;
};

}  // namespace zv::host::service
