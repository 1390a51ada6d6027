#include "corvane/desktop/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "corvane/core/command_task.hpp"
#include "corvane/desktop/instance_server.hpp"
#include "zv/testing/shared.hpp"

namespace corvane {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SingleInstanceTest, SecondStartHandsOverToTheFirst) {
  zv::testing::TempDir tmp;
  ScopedEnv run("XDG_RUNTIME_DIR", tmp.path().string());
  auto dir = instance_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "corvane");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto first = acquire_instance(*dir);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  auto second = acquire_instance(*dir);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(*second);  // the lock is held: another instance runs

  auto rt = zv::runtime::Runtime::start({.name = "corvane-rt", .workers = 2});
  ASSERT_TRUE(rt);
  std::mutex m;
  std::condition_variable cv;
  int shows = 0;
  CommandTasks tasks(*rt);
  tasks.spawn(serve_instance(std::move((*first)->listener), [&] {
    std::lock_guard lk(m);
    ++shows;
    cv.notify_all();
  }));
  EXPECT_TRUE(hand_over_to_running(*dir));
  EXPECT_TRUE(hand_over_to_running(*dir));
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return shows == 2; }));
  lk.unlock();
  tasks.close();
}

TEST(SingleInstanceTest, FolderOthersMayEnterIsRefused) {
  zv::testing::TempDir tmp;
  ScopedEnv run("XDG_RUNTIME_DIR", tmp.path().string());
  ASSERT_EQ(::mkdir((tmp.path() / "corvane").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp.path() / "corvane").c_str(), 0755), 0);
  EXPECT_FALSE(instance_dir());
  ASSERT_EQ(::rmdir((tmp.path() / "corvane").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp.path() / "corvane").c_str()), 0);
  EXPECT_FALSE(instance_dir());
}

TEST(SingleInstanceTest, NothingRunsToHandOverTo) {
  zv::testing::TempDir tmp;
  EXPECT_FALSE(hand_over_to_running(tmp.path()));
}

}  // namespace
}  // namespace corvane
