// The helper's side of the moment it acts, on real pipes: the line it writes, the answer it
// waits for, the end of its input, and the streams that are no pipes.
#include "corvane/host_admin/helper_link.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "zv/platform/unique_fd.hpp"
#include "zv/testing/files.hpp"

namespace corvane::host_admin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zv::platform::UniqueFd;

// Both ends are owned here, so a test can end the helper's input by resetting the write end it
// keeps.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

// A single blocking read: once the line is back, the helper has made its announcement. End of
// input and a failed read both give an empty string.
std::string read_some(int fd) {
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

void say(int fd, std::string_view text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(HelperLink, TheHelperSaysItActsAndGoesOnAtTheAnswer) {
  Pipe out, in;
  const auto t0 = Clock::now();
  std::jthread helper([&] { announce_acting(out.write.get(), in.read.get(), 20s); });
  EXPECT_EQ(read_some(out.read.get()), "ZVADMIN acting\n");
  // The answer comes second, so the helper has to read past a line that is not the answer.
  say(in.write.get(), "something else\n");
  say(in.write.get(), "ZVADMIN go\n");
  helper.join();
  // The limit given is 20 s, so an end within 10 s shows that the time limit did not end the wait.
  EXPECT_LT(Clock::now() - t0, 10s);
}

TEST(HelperLink, TheEndOfItsInputOrTheTimeLimitEndsTheWait) {
  {
    Pipe out, in;
    std::jthread helper([&] { announce_acting(out.write.get(), in.read.get(), 20s); });
    EXPECT_EQ(read_some(out.read.get()), "ZVADMIN acting\n");
    in.write.reset();
    helper.join();
  }
  Pipe out, in;
  const auto t0 = Clock::now();
  // The write end of the input stays open and silent, which leaves only the 200 ms limit to end
  // the wait.
  announce_acting(out.write.get(), in.read.get(), 200ms);
  EXPECT_GE(Clock::now() - t0, 150ms);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(HelperLink, StreamsThatAreNoPipesAreLeftAlone) {
  zv::testing::TempDir dir;
  zv::testing::write_file(dir.path() / "out", "");
  const UniqueFd file(::open((dir.path() / "out").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file);
  Pipe in;
  const auto t0 = Clock::now();
  // The input is a real pipe that nobody writes to. Only the output is an ordinary file, and that
  // alone must make the call return early and write nothing.
  announce_acting(file.get(), in.read.get(), 20s);
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(zv::testing::read_file(dir.path() / "out"), "");
}

}  // namespace
}  // namespace corvane::host_admin
