#pragma once
// The pacing thread's sleep between two turns of its loop (`PaceWait`): it ends when an
// encoded slice arrives, when another part of the session asks for an early turn through the
// wake channel, or when about a period has passed. Two sources give the period: a metronome
// thread "zv-pace-tick" that ticks from a high-resolution timer on absolute deadlines of the
// monotonic clock, and, when that cannot be had, a timed receive ("recv_timeout"). While the
// loop has nothing to send it waits without the period (`wait_quiet`): the metronome rests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "service/video/agent_types.hpp"
#include "zv/runtime/channel.hpp"

namespace zv::host::service {

// The empty message of the wake and tick channels.
struct Signal {};

using SliceChannel = runtime::Channel<EncodedSlice>;
using WakeChannel = runtime::Channel<Signal>;

// The result of one wait.
struct PaceEvent {
  enum class Kind : std::uint8_t { Slice, Tick, Wake, SlicesClosed };
  Kind kind = Kind::Tick;
  std::optional<EncodedSlice> slice;  // with Slice
};

class PaceWait {
 public:
  virtual ~PaceWait() = default;
  // Blocks until a slice (or the end of the slice channel), a wake-up or the next period.
  // When several are ready, one of them is chosen at random; the others stay for later
  // waits. A wake channel that is closed never ends a wait.
  virtual PaceEvent wait(SliceChannel& slices, WakeChannel& wake) = 0;
  // The wait of a loop that has nothing to send: a slice (or the end of the slice channel) or
  // a wake-up, else Tick once `longest` has passed. A metronome does not tick meanwhile; the
  // next `wait` starts it again, its first tick a period later. A source without such a wait
  // waits as `wait` does.
  virtual PaceEvent wait_quiet(SliceChannel& slices, WakeChannel& wake,
                               std::chrono::nanoseconds longest) {
    (void)longest;
    return wait(slices, wake);
  }
  // "waitable_timer_high_resolution" or "recv_timeout".
  virtual std::string_view name() const = 0;
};

inline constexpr std::string_view kMetronomeName = "waitable_timer_high_resolution";
inline constexpr std::string_view kTimedRecvName = "recv_timeout";

// A timer that sleeps until absolute deadlines of the monotonic clock.
class DeadlineTimer {
 public:
  virtual ~DeadlineTimer() = default;
  virtual std::expected<void, std::error_code> wait_until(
      std::chrono::steady_clock::time_point deadline) = 0;
};
// Opens the timer the metronome runs on (called on the metronome thread); none when the
// platform gives no high-resolution timer (the cause is logged).
using DeadlineTimerFactory = std::function<std::unique_ptr<DeadlineTimer>()>;
// The platform's high-resolution timer.
std::unique_ptr<DeadlineTimer> open_platform_timer();

// The fallback source: each wait is a receive on the slice and wake channels that ends at
// most a period after it began.
std::unique_ptr<PaceWait> make_timed_recv_wait(std::chrono::nanoseconds period);

// The metronome source: starts "zv-pace-tick" and waits for it to report whether it got a
// timer; none when the thread cannot be started or has no timer.
std::unique_ptr<PaceWait> start_metronome(std::chrono::nanoseconds period,
                                          DeadlineTimerFactory timer = open_platform_timer);

// The metronome, or the timed receive when the metronome cannot be had.
std::unique_ptr<PaceWait> open_pace_wait(std::chrono::nanoseconds period,
                                         DeadlineTimerFactory timer = open_platform_timer);

// One warm-up wait, then the longest of `n` timed waits on private channels that never
// deliver anything; a difference that the clock reports as negative counts as 0.
std::chrono::nanoseconds measure_pace_tick(PaceWait& source, unsigned n,
                                           const std::function<std::uint64_t()>& now_ns);

// Where the session's producers find the pacing thread's wake channel.
class WakeSlot {
 public:
  // Replaces (and drops) whatever was registered before.
  void register_sender(std::shared_ptr<WakeChannel> wake);
  // Removes the registration only while it is still `wake` (a newer thread's stays).
  void unregister_if(const std::shared_ptr<WakeChannel>& wake);
  // Posts one wake-up without blocking; a full channel means one is already pending.
  void wake();
  std::shared_ptr<WakeChannel> registered() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<WakeChannel> wake_;
};

}  // namespace zv::host::service
