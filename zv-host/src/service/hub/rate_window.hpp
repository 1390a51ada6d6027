#pragma once
// A sliding-window admission limiter: at most `limit` actions in any `window`, whoever asks.
// It keeps the monotonic instants of the admitted actions, oldest first; a refused action
// records nothing, so a refusal never pushes the window back.
//
//   RateWindow pin_changes;
//   if (!rate_window_admit(pin_changes, 5, 60s)) return rate_limited();

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace zv::host::service {

class RateWindow {
 public:
  // `mono_ns` reads the monotonic clock in nanoseconds (the process's by default).
  explicit RateWindow(std::function<std::uint64_t()> mono_ns = {});

  // Drops the instants a whole window old or older (an instant after `now_ns` counts as age
  // zero), then admits and records `now_ns` when fewer than `limit` remain.
  bool admit_at(std::uint64_t now_ns, std::size_t limit, std::chrono::nanoseconds window);
  // The same at the clock's present reading, taken under the limiter's lock.
  bool admit(std::size_t limit, std::chrono::nanoseconds window);

 private:
  bool admit_locked(std::uint64_t now_ns, std::size_t limit, std::chrono::nanoseconds window);

  std::function<std::uint64_t()> mono_ns_;
  std::mutex mutex_;
  std::deque<std::uint64_t> admitted_;
};

inline bool rate_window_admit(RateWindow& w, std::size_t limit, std::chrono::nanoseconds window) {
  return w.admit(limit, window);
}

}  // namespace zv::host::service
