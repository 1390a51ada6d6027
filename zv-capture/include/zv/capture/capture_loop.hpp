#pragma once
// The capture thread's work, apart from the thread itself: opening the duplication with
// retries, the capture loop with its backlog, loss notices and recovery, and the display
// switch between two acquisitions. The thread (capture_thread.hpp) runs these with the
// process clock and its stop token; tests run them with a clock of their own.
//
// The decisions of opening and recovery are small cores that take times and errors and
// return what to do, so their rules are tested on explicit times.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "zv/capture/backlog.hpp"
#include "zv/capture/capture_loss.hpp"
#include "zv/capture/duplication.hpp"
#include "zv/capture/stats.hpp"
#include "zv/capture/switch_slot.hpp"

namespace zv::capture {

// What the capture thread shares with its owner.
struct CaptureShared {
  std::shared_ptr<CaptureStats> stats = std::make_shared<CaptureStats>();
  // Set when recovery ended by moving capture to another display; read and cleared after it.
  std::atomic<bool> output_switched{false};

  CaptureGeometry geometry() const {
    std::lock_guard lock(mu_);
    return geometry_;
  }
  void set_geometry(const CaptureGeometry& g) {
    std::lock_guard lock(mu_);
    geometry_ = g;
  }

 private:
  mutable std::mutex mu_;
  CaptureGeometry geometry_;
};

// The opening result handed to the starter.
struct CaptureStart {
  CaptureGeometry geometry;
  std::shared_ptr<FrameDevice> device;
  std::shared_ptr<TexturePool> pool;
};

// Time as the loop sees it.
class CaptureClock {
 public:
  virtual ~CaptureClock() = default;
  virtual MonoNs now_ns() = 0;
  // Waits `d` unless stop is requested first; false when stopped (also on entry).
  virtual bool sleep_unless_stopped(std::chrono::nanoseconds d, std::stop_token stop) = 0;
};

// The process clock (mono_now_ns), with waits that end at once on stop.
CaptureClock& process_capture_clock();

using OpenDuplication =
    std::function<std::expected<std::unique_ptr<DesktopDuplication>, CaptureError>(
        const CaptureOpts&)>;

// --- Decisions ------------------------------------------------------------------------------

// The budget within which the first opening is retried while the desktop is being switched.
inline constexpr std::chrono::seconds kOpenRetryBudget{10};

// After a failed opening: give up (other errors than AccessLost and SecureDesktop, or when
// the delay would end past the budget), or wait `delay` and try again. The delays are
// `backoff_base` doubled per attempt, at most `secure_desktop_backoff_cap`.
struct OpenRetry {
  bool give_up = false;
  bool budget_spent = false;  // gave up because of the budget
  std::chrono::nanoseconds delay{0};
};
OpenRetry open_retry(std::uint32_t attempt, std::chrono::nanoseconds elapsed,
                     const CaptureError& error, const CaptureOpts& opts);

// The rules of one recovery: the delay before each attempt and what a failed attempt means.
class RecoveryCore {
 public:
  RecoveryCore(const CaptureOpts& opts, bool has_switch_slot, CaptureError first, MonoNs start_ns);

  // Before an attempt: how long to wait, or the error that ends the recovery.
  std::variant<std::chrono::nanoseconds, CaptureError> next_delay(MonoNs now_ns);

  struct Failure {
    std::optional<CaptureError> fail;  // the recovery ends with this error
    bool warn = false;                 // log the failed attempt
    std::uint64_t unreported = 0;      // secure-desktop failures not logged since the last warning
  };
  Failure on_failure(CaptureError e, MonoNs now_ns);

  const CaptureError& error() const { return e_; }
  std::uint32_t counted_failures() const { return f_; }

 private:
  bool waits_for_display(const CaptureError& e) const;

  CaptureOpts opts_;
  bool has_slot_;
  CaptureError e_;
  std::uint32_t f_ = 0, s_ = 0, w_ = 0;
  std::optional<MonoNs> display_wait_start_;
  std::uint64_t u_ = 0;
  std::optional<MonoNs> last_secure_warning_;
};

// The session's streaming state at a loss, from the state before the acquire and the state
// read after it.
StreamingState streaming_at_loss(StreamingState before, StreamingState now);

// The text of the Lost event for an acquire error: its display text, and for an access loss
// with an HRESULT the loss id and the streaming state, which the encode loop reads back.
std::string loss_notice_text(const CaptureError& e, std::uint64_t loss_id, StreamingState s);

// --- The loop -------------------------------------------------------------------------------

struct CaptureLoopEnv {
  CaptureOpts opts;
  CaptureShared& shared;
  CaptureSender& events;
  CaptureClock& clock;
  std::stop_token stop;
  OpenDuplication open = open_duplication;  // empty: open_duplication
  CaptureRegistry& registry = CaptureRegistry::process();
  CaptureLossRegistry& losses = CaptureLossRegistry::process();
};

// Opens the duplication, retrying AccessLost and SecureDesktop within the budget.
std::expected<std::unique_ptr<DesktopDuplication>, CaptureError> open_with_retries(
    CaptureLoopEnv& env);

// Captures until stop, until the consumer has gone, or until an error that re-creating the
// duplication cannot cure; then sends the final events. `dup` is released on return.
void run_capture_loop(CaptureLoopEnv& env, std::unique_ptr<DesktopDuplication> dup);

// Carries out a waiting display-switch request (one step between two acquisitions). Returns
// the request's generation and the new geometry when capture moved; a failed switch is
// answered here.
struct SwitchMoved {
  std::uint64_t generation = 0;
  CaptureGeometry geometry;
};
std::optional<SwitchMoved> switch_capture_display(DesktopDuplication& dup, SwitchRequestSlot* slot,
                                                  CaptureShared& shared, CaptureClock& clock);

}  // namespace zv::capture
