#pragma once
// The keyframe collapse window of one stream: at most one IDR per 500 ms, none while the video
// send queue is above its ceiling, and every request that arrives in between is counted into
// the one IDR that follows. The session keeps one window for the main stream and one for the
// auxiliary stream of an AVC444 pair; the control-stream task waits for the earlier deadline.

#include <cstdint>
#include <optional>

namespace zv::host::service::control {

using MonoNs = std::uint64_t;

inline constexpr MonoNs kIdrWindowNs = 500'000'000;
inline constexpr MonoNs kIdrBlockedRetryNs = 20'000'000;

enum class IdrPending : std::uint8_t { None, Pending, PendingWarned };

struct IdrWindow {
  std::optional<MonoNs> last_idr_ns;  // the last IDR passed to the encoder
  IdrPending pending_state = IdrPending::None;
  MonoNs warned_ns = 0;               // the last warning about a long wait
  std::optional<MonoNs> deadline_ns;  // when the deferred IDR is due
  MonoNs first_pending_ns = 0;        // the first deferred request of the current batch
  std::uint32_t collapsed = 0;        // requests counted into the current IDR

  bool pending() const noexcept { return pending_state != IdrPending::None; }
  friend bool operator==(const IdrWindow&, const IdrWindow&) = default;
};

struct IdrAdmission {
  bool deferred = false;
  std::uint32_t collapsed = 0;
  friend bool operator==(const IdrAdmission&, const IdrAdmission&) = default;
};

// One viewer request into the window at `now_ns`: passed at once (the window's last IDR
// becomes now) or deferred to the window's end, or by 20 ms while the queue is blocked.
IdrAdmission idr_window_admit(IdrWindow& window, MonoNs now_ns, bool queue_blocked) noexcept;

}  // namespace zv::host::service::control
