#pragma once
// The clock of a task's deadlines ("at most 5 s for the answer"): the steady clock in the
// programs, a clock that moves only when the test moves it in tests
// (zv/testing/virtual_clock.hpp).
//
//   auto r = co_await (read_reply() || clock.sleep_until(clock.now() + 5s));
#include <chrono>
#include <memory>

#include "zv/runtime/task.hpp"

namespace zv::runtime {

class TaskClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TaskClock() = default;
  virtual time_point now() const = 0;
  // Completes once `now()` has reached `deadline`; a cancelled wait ends the task as any
  // cancelled timer does.
  virtual Task<void> sleep_until(time_point deadline) = 0;
};

// The steady clock, one for the process.
std::shared_ptr<TaskClock> steady_task_clock();

}  // namespace zv::runtime
