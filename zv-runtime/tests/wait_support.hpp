#pragma once
// Test helpers: waiting for a condition with a short real deadline.
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace zv::runtime::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True once `pred` holds; false when `limit` passed first.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::int32_t this_tid() {
  return static_cast<std::int32_t>(::syscall(SYS_gettid));
}

// The scheduler state letter of a thread of this process ('R', 'S', …).
inline char thread_state(std::int32_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Waits until the thread sleeps in the kernel (blocked in a wait).
inline bool blocks_soon(std::int32_t tid) {
  return eventually([&] { return thread_state(tid) == 'S'; });
}

}  // namespace zv::runtime::testing
