/*
 * Exercises the calls that tune a process and its terminal input against real system objects: a
 * made-up power supply folder, a live thread, a timer, pipes and a pseudo-terminal. Each test
 * builds its input first, makes the call, then looks at both the result and what the call left
 * behind, such as the prompt on the output or the echo flag. Pipe ends are closed in a set order,
 * because a read from an empty pipe waits while a writer remains.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "zv/platform/process_tuning.hpp"
#include "zv/testing/shared.hpp"

namespace zv::platform {
namespace {

// An empty online value makes no "online" file at all, which is how the battery rows describe a
// supply that has no such state.
void supply(const std::filesystem::path& root, const std::string& name, const std::string& type,
            const std::string& online) {
  std::filesystem::create_directories(root / name);
  std::ofstream(root / name / "type") << type << "\n";
  if (!online.empty()) std::ofstream(root / name / "online") << online << "\n";
}

TEST(PowerSource, FromPowerSupplyClass) {
  struct Case {
    std::vector<std::tuple<std::string, std::string, std::string>> supplies;
    PowerSource expected;
  } cases[] = {
      {{{"AC", "Mains", "1"}, {"BAT0", "Battery", ""}}, PowerSource::Mains},
      {{{"AC", "Mains", "0"}, {"BAT0", "Battery", ""}}, PowerSource::Battery},
      {{{"ADP1", "Mains", "0"}, {"USB-C", "Mains", "1"}}, PowerSource::Mains},
      {{{"BAT0", "Battery", ""}}, PowerSource::Unknown},  // no mains adapter to ask
      {{}, PowerSource::Unknown},
  };
  // Each case gets a folder of its own, so an adapter from one row cannot decide the next.
  for (const auto& c : cases) {
    zv::testing::TempDir dir;
    for (const auto& [n, t, o] : c.supplies) supply(dir.path(), n, t, o);
    auto r = read_power_source(dir.path());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
  // A folder with no supplies is a valid answer, Unknown; a folder that does not exist is an
  // error.
  zv::testing::TempDir dir;
  EXPECT_FALSE(read_power_source(dir.path() / "absent").has_value());
}

// The kernel's limit is 16 bytes with the closing zero. Cyrillic letters take two bytes each, so
// "поток-за" is 10 + 1 + 4 = 15 bytes and fits exactly.
TEST(ThreadNames, KernelGetsFifteenBytesRegistryKeepsAll) {
  struct Case {
    std::string_view full, kernel;
  } cases[] = {{"zv-host-rt", "zv-host-rt"},
               {"zv-agent-exit-guard", "zv-agent-exit-g"},
               {"zv-clipboard-agent", "zv-clipboard-ag"},
               {"поток-захвата", "поток-за"}};  // never cut inside a character
  for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.full), c.kernel);
  std::string registry, kernel(32, '\0');
  // Both names are read inside the thread that set them, and join() comes before the comparisons,
  // so the strings are complete when the test looks at them.
  std::thread t([&] {
    set_thread_name("zv-agent-exit-guard");
    registry = current_thread_name();
    pthread_getname_np(pthread_self(), kernel.data(), kernel.size());
  });
  t.join();
  EXPECT_EQ(registry, "zv-agent-exit-guard");
  EXPECT_STREQ(kernel.c_str(), "zv-agent-exit-g");
}

TEST(HiresTimer, WaitsUntilAnAbsoluteDeadline) {
  auto timer = HiresTimer::open();
  ASSERT_TRUE(timer.has_value());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
  ASSERT_TRUE(timer->wait_until(deadline).has_value());
  // Only waking too early fails here; how late the wake-up comes is not measured.
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(
      timer->wait_until(deadline - std::chrono::seconds(1)).has_value());  // passed: at once
}

// Makes a single read of at most 256 bytes; end of input and a failed read both give an empty
// string. The callers close the write end first, so it cannot block.
std::string drain(int fd) {
  std::string s(256, '\0');
  const ssize_t n = ::read(fd, s.data(), s.size());
  s.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return s;
}

TEST(SecretLine, PlainInputIsReadWithoutTouchingATerminal) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::write(in[1], "123456\nrest", 11), 11);
  auto line = read_secret_line("PIN: ", in[0], out[1]);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "123456\n");
  ::close(out[1]);
  EXPECT_EQ(drain(out[0]), "PIN: ");  // no extra line end
  // Byte 0xff never occurs in UTF-8, so this line is refused whether or not "rest" is still
  // waiting in front of it.
  ASSERT_EQ(::write(in[1], "\xff\n", 2), 2);
  auto bad = read_secret_line("", in[0], in[1]);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), std::make_error_code(std::errc::illegal_byte_sequence));
  for (int fd : {in[0], in[1], out[0]}) ::close(fd);
}

TEST(SecretLine, LongLinesComeBackWhole) {
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  // 1001 bytes with the line feed: small enough for the pipe to take before anyone reads.
  const std::string long_line = std::string(1000, '7') + "\n";
  ASSERT_EQ(::write(in[1], long_line.data(), long_line.size()),
            static_cast<ssize_t>(long_line.size()));
  auto line = read_secret_line("", in[0], out[1]);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, long_line);
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
}

TEST(LineInto, StopsAtTheLineFeedTheRoomOrTheEnd) {
  struct Case {
    std::string input;
    std::size_t room;
    std::string got;
  } cases[] = {
      {"123456\r\nrest", 64, "123456\r\n"},
      {std::string(70, '1') + "\n", 64, std::string(64, '1')},
      {"12345", 64, "12345"},
      {"", 64, ""},
  };
  for (const Case& c : cases) {
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    // The write end is closed before the read. Without that, "12345" has neither a line feed nor
    // 64 bytes to fill the room, and the read would wait for more.
    ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    ::close(in[1]);
    std::string buf(c.room, '\0');
    auto n = read_line_into(in[0], buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(buf.substr(0, *n), c.got) << c.input;
    ::close(in[0]);
  }
}

TEST(SecretLine, TerminalEchoIsOffWhileReadingAndRestoredAfter) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Typed ahead through the master side, so the line is already queued when echo is switched off;
  // the switch must not throw away waiting input.
  ASSERT_EQ(::write(master, "654321\n", 7), 7);
  auto line = read_secret_line("PIN: ", slave, out[1]);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, "654321\n");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO);
  ::close(out[1]);
  EXPECT_EQ(drain(out[0]), "PIN: \n");  // the unechoed Enter is ended on the output
  for (int fd : {master, slave, out[0]}) ::close(fd);
}

}  // namespace
}  // namespace zv::platform
