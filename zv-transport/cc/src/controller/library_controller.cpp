/*
 * Holds a congestion window, slow-start threshold and pacing rate that are computed elsewhere:
 * library_window stores them in atomics and the getters read them back, with kNone marking an
 * absent optional.
 */
#include "zv/transport/congestion_controller.hpp"

namespace zv::transport {

// The initial window is read through config_ because the parameter has already been moved from, so
// config_ must be declared before window_.
LibraryController::LibraryController(std::shared_ptr<const BbrConfig> config)
    : config_(std::move(config)), window_(config_->initial_window) {}

std::uint64_t LibraryController::current_window() const {
  return window_.load(std::memory_order_relaxed);
}

WindowMetrics LibraryController::window_metrics() const {
  WindowMetrics m{current_window(), std::nullopt, std::nullopt};
  if (const auto s = ssthresh_.load(std::memory_order_relaxed); s != kNone) m.ssthresh = s;
  if (const auto p = pacing_.load(std::memory_order_relaxed); p != kNone) m.pacing_rate = p;
  return m;
}

std::unique_ptr<CongestionController> LibraryController::duplicate() const {
  // The copy shares the configuration but takes over the current values instead of restarting at
  // the initial window.
  auto copy = std::make_unique<LibraryController>(config_);
  copy->library_window(window_metrics());
  return copy;
}

void LibraryController::library_window(const WindowMetrics& m) {
  // These are three independent stores, so a concurrent reader can see a new window beside an old
  // threshold.
  window_.store(m.congestion_window, std::memory_order_relaxed);
  ssthresh_.store(m.ssthresh.value_or(kNone), std::memory_order_relaxed);
  pacing_.store(m.pacing_rate.value_or(kNone), std::memory_order_relaxed);
}

LibraryControllerFactory::LibraryControllerFactory(std::shared_ptr<const BbrConfig> config)
    : config_(std::move(config)) {}

std::unique_ptr<CongestionController> LibraryControllerFactory::build(CcClock::time_point,
                                                                      std::uint16_t) const {
  return std::make_unique<LibraryController>(config_);
}

}  // namespace zv::transport
