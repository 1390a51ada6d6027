#include "service/hub/rate_window.hpp"

#include "zv/base/clock.hpp"

namespace zv::host::service {

RateWindow::RateWindow(std::function<std::uint64_t()> mono_ns)
    : mono_ns_(mono_ns ? std::move(mono_ns)
                       : std::function<std::uint64_t()>([] { return mono_now_ns(); })) {}

bool RateWindow::admit_locked(std::uint64_t now_ns, std::size_t limit,
                              std::chrono::nanoseconds window) {
  const std::uint64_t span = window.count() > 0 ? static_cast<std::uint64_t>(window.count()) : 0;
  while (!admitted_.empty()) {
    const std::uint64_t oldest = admitted_.front();
    const std::uint64_t age = now_ns >= oldest ? now_ns - oldest : 0;
    if (age < span) break;
    admitted_.pop_front();
  }
  if (admitted_.size() >= limit) return false;
  admitted_.push_back(now_ns);
  return true;
}

bool RateWindow::admit_at(std::uint64_t now_ns, std::size_t limit,
                          std::chrono::nanoseconds window) {
  std::lock_guard lock(mutex_);
  return admit_locked(now_ns, limit, window);
}

bool RateWindow::admit(std::size_t limit, std::chrono::nanoseconds window) {
  std::lock_guard lock(mutex_);
  return admit_locked(mono_ns_(), limit, window);
}

}  // namespace zv::host::service
