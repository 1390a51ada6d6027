/*
 * Checks a semaphore that processes share by name: counting, time limits, who removes the name,
 * and which names are refused. The handle made by create owns the name and takes it away when
 * closed, while a handle from open leaves it in place. Each test that needs a real semaphore takes
 * a fresh name, so runs side by side do not meet.
 */
#include "zv/platform/named_semaphore.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zv::platform {
namespace {

using namespace std::chrono_literals;

// The process id separates runs and the counter separates calls: the first call in process 4242
// with "data" gives "ZV-test-data-4242-1".
std::string unique_name(const char* tag) {
  static int counter = 0;
  return std::string("ZV-test-") + tag + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

TEST(NamedSemaphore, CountsAcrossProcessesAndTimesOut) {
  const auto name = unique_name("data");
  auto owner = NamedSemaphore::create(name, 0);
  ASSERT_TRUE(owner) << owner.error().message();

  // A real child process opens the semaphore by name and posts twice.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it does not run the test program's own cleanup. Its
  // exit code carries the result: 1 for a failed open or post, 2 if it wrongly owns the name.
  if (child == 0) {
    auto other = NamedSemaphore::open(name);
    if (!other || !other->post() || !other->post()) ::_exit(1);
    ::_exit(other->owns_name() ? 2 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The child has ended, so both posts are in: the count goes from 2 to 1 to 0, and the third try
  // finds nothing to take.
  EXPECT_EQ(owner->wait_for(1s).value(), true);
  EXPECT_EQ(owner->try_wait().value(), true);
  EXPECT_EQ(owner->try_wait().value(), false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(owner->wait_for(30ms).value(), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST(NamedSemaphore, OwnerRemovesTheNameOthersDoNot) {
  const auto name = unique_name("space");
  auto owner = NamedSemaphore::create(name, 3);
  ASSERT_TRUE(owner);
  // Creating is exclusive: a name in use is an error, not a second handle to the same semaphore.
  EXPECT_EQ(NamedSemaphore::create(name, 0).error(), std::errc::file_exists);
  {
    auto opened = NamedSemaphore::open(name);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->owns_name());
  }  // closing an opened handle keeps the name
  EXPECT_TRUE(NamedSemaphore::open(name));

  // The move takes the ownership of the name along, so closing the new handle is what removes it.
  NamedSemaphore moved = std::move(*owner);
  EXPECT_FALSE(owner->is_open());
  moved.close();
  EXPECT_FALSE(moved.is_open());
  EXPECT_EQ(NamedSemaphore::open(name).error(), std::errc::no_such_file_or_directory);
}

TEST(NamedSemaphore, RefusesNamesTheSystemCannotHold) {
  // An empty name, one with a slash inside, and one of 300 characters, more than the 255 a file
  // name may have on Linux.
  for (const std::string& bad : {std::string(), std::string("a/b"), std::string(300, 'x')}) {
    EXPECT_EQ(NamedSemaphore::create(bad, 0).error(), std::errc::invalid_argument) << bad;
    EXPECT_EQ(NamedSemaphore::open(bad).error(), std::errc::invalid_argument) << bad;
  }
  NamedSemaphore closed;
  EXPECT_EQ(closed.post().error(), std::errc::bad_file_descriptor);
  EXPECT_EQ(closed.wait_for(1ms).error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace zv::platform
