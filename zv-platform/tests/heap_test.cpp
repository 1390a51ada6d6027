#include "zv/platform/heap.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace zv::platform {
namespace {

// Every endpoint hands its freed memory back when its last connection goes, so a process that
// closes many endpoints at once trims from many threads at the same moment, often its first
// trim. Each test runs in a process of its own, so this is that first moment.
TEST(Heap, ManyThreadsReturnFreeMemoryAtOnce) {
  constexpr int kThreads = 32;
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&start] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        return_free_memory();
      }
    });
  }
}

}  // namespace
}  // namespace zv::platform
