/*
 * Four threads each take 10,000 readings and raise a shared atomic flag if a reading is smaller
 * than that thread's previous one.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zv/capture/clock.hpp"

namespace zv::capture {
namespace {

TEST(MonoNow, NeverDecreasesAcrossThreads) {
  std::vector<std::jthread> threads;
  std::atomic<bool> backwards{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      MonoNs last = mono_now_ns();
      for (int i = 0; i < 10000; ++i) {
        const MonoNs now = mono_now_ns();
        if (now < last) backwards = true;
        last = now;
      }
    });
  }
  // Clearing the vector joins the threads, so the flag is final when read.
  threads.clear();
  EXPECT_FALSE(backwards.load());
}

}  // namespace
}  // namespace zv::capture
