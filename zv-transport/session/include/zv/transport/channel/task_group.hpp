#pragma once
// The threads that serve one connection's channels (the datagram demultiplexer, the writer
// and reader of each stream channel). The connection owns them: `stop_and_join` asks every
// task to end and waits for it, so that no task outlives the connection or runs on into
// the process's exit. Tasks that ended on their own are joined as new ones start.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zv::transport {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `task` on a thread of its own; false once the group is stopping (the task does
  // not run).
  bool spawn(std::function<void()> task);
  // Tasks look at this between their waits and end when it is set.
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Sets `stopping` and joins every thread but the calling one (a task that ends the
  // group as it returns is not waited for).
  void stop_and_join();
  // Threads not yet joined (running, or ended and not yet reaped).
  std::size_t size() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;
  std::vector<Entry> threads_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zv::transport
