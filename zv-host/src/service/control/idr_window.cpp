#include "service/control/idr_window.hpp"

#include <limits>

namespace zv::host::service::control {
namespace {

// A deadline whose addition overflows is none.
std::optional<MonoNs> add_checked(MonoNs t, MonoNs d) noexcept {
  if (t > std::numeric_limits<MonoNs>::max() - d) return std::nullopt;
  return t + d;
}

}  // namespace

IdrAdmission idr_window_admit(IdrWindow& w, MonoNs now_ns, bool queue_blocked) noexcept {
  const std::uint32_t collapsed =
      w.pending() ? (w.collapsed == std::numeric_limits<std::uint32_t>::max() ? w.collapsed
                                                                              : w.collapsed + 1)
                  : 1;
  std::optional<MonoNs> deadline;
  bool defer = false;
  if (w.last_idr_ns && (now_ns > *w.last_idr_ns ? now_ns - *w.last_idr_ns : 0) < kIdrWindowNs) {
    defer = true;
    deadline = add_checked(*w.last_idr_ns, kIdrWindowNs);
  } else if (queue_blocked) {
    defer = true;
    deadline = add_checked(now_ns, kIdrBlockedRetryNs);
  }
  if (!defer) {
    w.last_idr_ns = now_ns;
    w.pending_state = IdrPending::None;
    w.deadline_ns.reset();
    w.collapsed = 0;
    return {false, collapsed};
  }
  if (!w.pending()) {
    w.pending_state = IdrPending::Pending;
    w.first_pending_ns = now_ns;
  }
  w.collapsed = collapsed;
  w.deadline_ns = deadline;
  return {true, collapsed};
}

}  // namespace zv::host::service::control
