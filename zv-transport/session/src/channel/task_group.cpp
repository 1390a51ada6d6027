#include "zv/transport/channel/task_group.hpp"

#include <system_error>

namespace zv::transport {

TaskGroup::~TaskGroup() {
  stop_and_join();
}

bool TaskGroup::spawn(std::function<void()> task) {
  std::vector<Entry> finished;
  bool started = true;
  {
    std::lock_guard lk(mu_);
    if (stopping()) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      threads_.push_back(Entry{std::thread([task = std::move(task), done] {
                                 task();
                                 done->store(true, std::memory_order_release);
                               }),
                               done});
    } catch (const std::system_error&) {
      started = false;  // no thread to be had: the caller treats the task as ended
    }
  }
  for (auto& e : finished) e.thread.join();  // they have returned; this does not wait
  return started;
}

void TaskGroup::stop_and_join() {
  std::vector<Entry> all;
  {
    std::lock_guard lk(mu_);
    stopping_.store(true, std::memory_order_release);
    all.swap(threads_);
  }
  for (auto& e : all) {
    if (!e.thread.joinable()) continue;
    // A task can hold the last reference to the group's owner; the owner then ends on that
    // task's own thread, which is returning anyway and cannot wait for itself.
    if (e.thread.get_id() == std::this_thread::get_id()) {
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
}

std::size_t TaskGroup::size() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

}  // namespace zv::transport
