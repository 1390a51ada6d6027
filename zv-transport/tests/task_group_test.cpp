#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "zv/transport/channel/task_group.hpp"

namespace zv::transport {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, StopJoinsRunningTasksAndRefusesNewOnes) {
  TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.spawn([&] {
      while (!g.stopping()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  g.stop_and_join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(g.size(), 0u);
  EXPECT_FALSE(g.spawn([] {}));
}

// The owner of a group can end on one of the group's own threads, when a task held the
// last reference to it; the group must not try to wait for the thread it runs on.
TEST(TaskGroup, OwnerReleasedByItsOwnTaskEndsWithoutWaitingForItself) {
  struct Owner {
    TaskGroup tasks;
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
    ~Owner() {
      tasks.stop_and_join();
      gone->store(true);
    }
  };
  auto owner = std::make_shared<Owner>();
  auto gone = owner->gone;
  std::atomic<bool> go{false};
  ASSERT_TRUE(owner->tasks.spawn([keep = owner, &go]() mutable {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    keep.reset();  // the last reference ends here, on the task's thread
  }));
  owner.reset();
  go = true;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!gone->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone->load());
}

}  // namespace
}  // namespace zv::transport
