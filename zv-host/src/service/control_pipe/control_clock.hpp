#pragma once
// The clock of the control connections' deadlines (the greeting, the idle limit, the reply
// writer): the steady clock in the service, a clock that moves only when told in tests.
#include <chrono>
#include <memory>

#include "zv/runtime/task.hpp"

namespace zv::host::service {

class ControlClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~ControlClock() = default;
  virtual time_point now() const = 0;
  // Completes once `now()` has reached `deadline`; a cancelled wait ends the task as any
  // cancelled timer does.
  virtual runtime::Task<void> sleep_until(time_point deadline) = 0;
};

std::shared_ptr<ControlClock> steady_control_clock();

}  // namespace zv::host::service
