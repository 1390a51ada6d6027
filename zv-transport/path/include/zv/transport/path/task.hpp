#pragma once
// Handle of a background task of the path layer (path task, ECHO task, relay leg task):
// the owner aborts it when the path socket ends.

#include <atomic>
#include <functional>
#include <memory>

namespace zv::transport::path {

class TaskHandle {
 public:
  virtual ~TaskHandle() = default;
  // Asks the task to stop and does not wait for it. Safe to call more than once.
  virtual void abort() = 0;
};

// A task handle that runs one function on its first abort.
class CallbackTask final : public TaskHandle {
 public:
  explicit CallbackTask(std::function<void()> on_abort) : on_abort_(std::move(on_abort)) {}
  void abort() override {
    if (!aborted_.exchange(true) && on_abort_) on_abort_();
  }
  bool aborted() const { return aborted_.load(); }

 private:
  std::function<void()> on_abort_;
  std::atomic<bool> aborted_{false};
};

}  // namespace zv::transport::path
