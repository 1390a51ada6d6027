#pragma once
// Waiting in a test for something another thread or process does: the condition is looked at
// again every `poll`, at most `limit` long.
#include <chrono>
#include <functional>
#include <thread>

namespace zv::testing {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace zv::testing
