/*
 * Checks writes that must deliver a whole buffer to a pipe: in pieces, across signals, with the
 * reader gone, and within a time limit. The pipes are shrunk to about a page so that writes block
 * quickly, and a second thread takes the other end where both must run at once. The SIGPIPE tests
 * first put the default action in place, so a signal that got through would end the test program.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zv/platform/pipe_write.hpp"
#include "zv/platform/unique_fd.hpp"
#include "zv/testing/signals.hpp"

namespace zv::platform {
namespace {

using namespace std::chrono_literals;

// Owns both ends, so a test can close one early with reset and leave the other to the destructor.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  // The second term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while byte 256
  // is 1792 + 1, which is 1 after the cast. A block that is lost or out of place therefore shows
  // in the comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

// Ends only at end of file or on an error, so on a blocking pipe each write end has to be closed
// for it to return.
std::vector<std::uint8_t> read_all(int fd) {
  std::vector<std::uint8_t> got;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

// Gives back fewer bytes than asked for when the pipe ends or a read fails, which on a
// non-blocking pipe includes finding it empty.
std::vector<std::uint8_t> read_exactly(int fd, std::size_t n) {
  std::vector<std::uint8_t> got(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd, got.data() + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  got.resize(done);
  return got;
}

TEST(PipeWrite, ABufferLargerThanThePipeArrivesWholeInPartialWrites) {
  Pipe p;
  // The call returns the capacity really set, which the kernel may round up.
  ASSERT_GE(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 4096);
  const auto bytes = pattern(300000);
  std::vector<std::uint8_t> got;
  {
    // The reader is joined at the end of the block, so got is complete before it is compared.
    // Closing the write end is what lets it finish.
    std::jthread reader([&] { got = read_all(p.read.get()); });
    ASSERT_TRUE(write_fully(p.write.get(), bytes));
    p.write.reset();
  }
  EXPECT_EQ(got, bytes);
}

std::atomic<int> g_interrupts{0};
void count_interrupt(int) {
  g_interrupts.fetch_add(1);
}

// The state letter of a thread of this process ('S' while it sleeps in a blocking call).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself contain spaces or parentheses, so the
  // last one is searched for: in "42 (a) b) S 1" the state is two characters after it. A thread
  // that has gone gives '?'.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(PipeWrite, AWriteInterruptedByASignalGoesOn) {
  struct sigaction action {};
  action.sa_handler = count_interrupt;  // no SA_RESTART: the blocked write returns EINTR
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
  Pipe p;
  ASSERT_GE(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 4096);
  // The pipe full, so the next write blocks.
  ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
  const std::uint8_t fill[512] = {};
  std::size_t filled = 0;
  // Stops when the pipe is full and the non-blocking write fails. The total is kept so that
  // exactly these bytes can be taken out again before the real ones are read.
  for (ssize_t n; (n = ::write(p.write.get(), fill, sizeof fill)) > 0;) filled += n;
  ::fcntl(p.write.get(), F_SETFL, 0);

  const auto bytes = pattern(1000);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> ok{false};
  g_interrupts = 0;
  std::jthread writer([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ok = write_fully(p.write.get(), bytes).has_value();
  });
  const auto handle = writer.native_handle();
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Once the thread has published its id and sleeps, it is taken to be blocked in the write. The
  // deadline keeps a failure from hanging here.
  while ((tid == 0 || thread_state(tid) != 'S') && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  // Each round waits until the handler has run and the writer sleeps again. Signals of one kind
  // sent too quickly would merge into one, and the count would then fall short of 3.
  for (int i = 0; i < 3; ++i) {
    const int seen = g_interrupts;
    ::pthread_kill(handle, SIGUSR1);
    while (g_interrupts == seen && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    while (thread_state(tid) != 'S' && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
  }
  // Room for the write, which then ends; what it wrote is in the pipe.
  (void)read_exactly(p.read.get(), filled);
  // The drained pipe has room for all 1000 bytes, so the writer can end with nobody reading. The
  // read end is then made non-blocking, so missing bytes give a short result instead of a hang.
  writer.join();
  ::fcntl(p.read.get(), F_SETFL, O_NONBLOCK);
  const auto got = read_exactly(p.read.get(), bytes.size());
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(g_interrupts, 3);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, bytes);
}

TEST(PipeWrite, AGoneReaderIsEpipeAndNoSignal) {
  // The process's own disposition would end it on SIGPIPE.
  const zv::testing::DefaultSignal pipe_signal(SIGPIPE);
  ASSERT_TRUE(pipe_signal.ok());
  Pipe p;
  p.read.reset();
  const auto bytes = pattern(10);
  const auto r = write_fully(p.write.get(), bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::broken_pipe);
  // Nothing left waiting for the thread, and the signal mask as it was.
  sigset_t pending, mask;
  // A SIGPIPE that was merely blocked during the write would still be pending here and would
  // strike later.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_FALSE(sigismember(&mask, SIGPIPE));
}

TEST(PipeWrite, AWriteWithinATimeLimit) {
  const zv::testing::DefaultSignal pipe_signal(SIGPIPE);
  ASSERT_TRUE(pipe_signal.ok());
  Pipe p;
  ASSERT_GE(::fcntl(p.write.get(), F_SETPIPE_SZ, 4096), 4096);
  ::fcntl(p.write.get(), F_SETFL, O_NONBLOCK);
  // A reader that keeps up: the bytes arrive whole.
  const auto bytes = pattern(100000);
  std::vector<std::uint8_t> got;
  {
    // The write end stays open for the steps below, so the reader stops at a count and not at end
    // of file.
    std::jthread reader([&] { got = read_exactly(p.read.get(), bytes.size()); });
    ASSERT_TRUE(write_fully_within(p.write.get(), bytes, 10s));
  }
  EXPECT_EQ(got, bytes);
  // A reader that takes nothing: the write gives up at its time limit.
  const auto start = std::chrono::steady_clock::now();
  // The pipe is empty again but far smaller than 20000 bytes, so the write fills it and then has
  // to wait.
  const auto r = write_fully_within(p.write.get(), pattern(20000), 150ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::timed_out);
  // The lower bound leaves 10 ms for timer rounding, and the upper one is wide so that a busy
  // machine does not fail the test.
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 5s);
  // A reader that has gone: EPIPE, no signal.
  p.read.reset();
  // Bytes from the write that timed out are still in the pipe, yet the closed read end decides the
  // result.
  const auto gone = write_fully_within(p.write.get(), pattern(10), 1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), std::errc::broken_pipe);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace zv::platform
