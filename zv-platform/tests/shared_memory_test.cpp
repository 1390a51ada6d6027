#include "zv/platform/shared_memory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zv::platform {
namespace {

using Step = SharedMemoryRegion::Step;

std::string shared_memory_unique_name(const char* tag) {
  static int counter = 0;
  return std::string("ZV-test-") + tag + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
}

TEST(SharedMemoryRegion, BytesWrittenByAnotherProcessAreSeen) {
  const auto name = shared_memory_unique_name("ring");
  auto owner = SharedMemoryRegion::create(name, 1 << 16);
  ASSERT_TRUE(owner) << owner.error().code.message();
  ASSERT_EQ(owner->size(), 1u << 16);
  EXPECT_TRUE(std::all_of(owner->data(), owner->data() + owner->size(),
                          [](std::uint8_t b) { return b == 0; }));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto other = SharedMemoryRegion::open(name, 1 << 16);
    if (!other || other->owns_name()) ::_exit(1);
    std::memcpy(other->data() + 100, "ZVRG", 4);
    other->data()[(1 << 16) - 1] = 0x5A;
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(std::memcmp(owner->data() + 100, "ZVRG", 4), 0);
  EXPECT_EQ(owner->data()[(1 << 16) - 1], 0x5A);
}

TEST(SharedMemoryRegion, OnlyTheOwnerMayOpenItAndOnlyTheOwnerRemovesTheName) {
  const auto name = shared_memory_unique_name("owner");
  auto owner = SharedMemoryRegion::create(name, 4096);
  ASSERT_TRUE(owner);
  struct stat st {};
  ASSERT_EQ(::stat(("/dev/shm/" + name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = SharedMemoryRegion::create(name, 4096);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().step, Step::Create);
  EXPECT_EQ(again.error().code, std::errc::file_exists);

  auto opened = SharedMemoryRegion::open(name, 4096);
  ASSERT_TRUE(opened);
  opened->close();
  EXPECT_TRUE(SharedMemoryRegion::open(name, 4096)) << "closing an opened region keeps the name";

  // An opener keeps its mapping after the owner removed the name.
  auto kept = SharedMemoryRegion::open(name, 4096);
  ASSERT_TRUE(kept);
  SharedMemoryRegion moved = std::move(*owner);
  EXPECT_FALSE(owner->is_open());
  moved.data()[7] = 9;
  moved.close();
  EXPECT_EQ(kept->data()[7], 9);
  auto gone = SharedMemoryRegion::open(name, 4096);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().step, Step::Open);
  EXPECT_EQ(gone.error().code, std::errc::no_such_file_or_directory);
}

TEST(SharedMemoryRegion, RefusesToMapPastTheEndAndBadNames) {
  const auto name = shared_memory_unique_name("small");
  auto owner = SharedMemoryRegion::create(name, 4096);
  ASSERT_TRUE(owner);
  auto larger = SharedMemoryRegion::open(name, 4097);
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error().step, Step::Map);
  EXPECT_EQ(larger.error().code, std::errc::invalid_argument);

  for (const std::string& bad : {std::string(), std::string("a/b"), std::string(300, 'x')}) {
    EXPECT_EQ(SharedMemoryRegion::create(bad, 10).error().code, std::errc::invalid_argument);
    EXPECT_EQ(SharedMemoryRegion::open(bad, 10).error().code, std::errc::invalid_argument);
  }
  EXPECT_EQ(SharedMemoryRegion::create(shared_memory_unique_name("empty"), 0).error().code,
            std::errc::invalid_argument);
}

}  // namespace
}  // namespace zv::platform
