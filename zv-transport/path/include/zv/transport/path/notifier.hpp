#pragma once
// Wake-up signals shared by the tasks of one path socket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "zv/transport/endpoint_socket.hpp"

namespace zv::transport::path {

// Wakes every waiter: threads blocked in `wait_until` and pollers that registered their
// waker (a registration fires once).
class Notifier {
 public:
  void notify_waiters();
  std::uint64_t generation() const;
  // Waits until the generation moves past `seen` or the deadline passes; the new generation.
  std::uint64_t wait_until(std::uint64_t seen,
                           std::chrono::steady_clock::time_point deadline) const;
  void register_waker(const std::shared_ptr<Waker>& w);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t gen_ = 0;
  std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace zv::transport::path
