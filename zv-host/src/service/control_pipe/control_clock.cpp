#include "service/control_pipe/control_clock.hpp"

namespace zv::host::service {
namespace {

class SteadyClock final : public ControlClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  runtime::Task<void> sleep_until(time_point deadline) override {
    co_await runtime::timer_until(deadline);
  }
};

}  // namespace

std::shared_ptr<ControlClock> steady_control_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace zv::host::service
