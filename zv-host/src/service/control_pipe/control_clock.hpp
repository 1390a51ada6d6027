#pragma once
// The clock of the control connections' deadlines (the greeting, the idle limit, the reply
// writer): the steady clock in the service, a clock that moves only when told in tests.
#include <memory>

#include "zv/runtime/task_clock.hpp"

namespace zv::host::service {

using ControlClock = runtime::TaskClock;

inline std::shared_ptr<ControlClock> steady_control_clock() {
  return runtime::steady_task_clock();
}

}  // namespace zv::host::service
