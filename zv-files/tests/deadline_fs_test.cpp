/*
 * Tests a file-system wrapper that runs calls on a worker thread and lets the caller go when a
 * deadline passes. Hangs are real: opening a pipe for reading blocks until the test opens its
 * writing end. The wrappers share four places for running calls, watched through a pair of counts:
 * calls in flight, and those among them whose caller has given up. The fixture wants both at zero
 * before and after each test, so pipes must be released before the counts are checked.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "zv/files/deadline_fs.hpp"
#include "zv/testing/files.hpp"
#include "zv/testing/shared.hpp"

namespace zv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Pipes that an open for reading waits on until the test opens their other end.
class Fifos {
 public:
  explicit Fifos(const testing::TempDir& dir) : dir_(dir) {}
  // Lets go of readers still blocked in an open, which would otherwise keep their threads waiting.
  ~Fifos() { release_all(); }
  void release_all() {
    for (std::size_t i = 0; i < next_; ++i) (void)release(i);
  }
  fs::path make() {
    // The number in the name is also the index release() takes, so pipes are addressed in the
    // order they were made.
    const fs::path p = dir_ / ("fifo" + std::to_string(next_++));
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    paths_.push_back(p);
    released_.push_back(false);
    return p;
  }
  // Opens the writing end, which returns once the waiting reader has opened, and closes it.
  bool release(std::size_t i) {
    // A second open for writing could block for good, because the reader has already gone.
    // Repeated calls therefore return at once, which lets release_all() follow a single release.
    if (released_[i]) return true;
    released_[i] = true;
    // Blocks until somebody opens the pipe for reading, so a pipe made here needs a read started
    // on it before it is released.
    const int fd = ::open(paths_[i].c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  // Only a reference, so the folder has to outlive this object; the fixture declares it first for
  // that reason.
  const testing::TempDir& dir_;
  std::vector<fs::path> paths_;
  std::vector<bool> released_;
  std::size_t next_ = 0;
};

bool counts_become(DeadlineCounts want) {
  // A worker gives its place back shortly after its call returns, so the counts are awaited for up
  // to ten seconds instead of being read once.
  return wait_for_deadline_fs_counts(want, Clock::now() + 10s);
}

void expect_timed_out(const IoError& e) {
  EXPECT_EQ(e.kind, IoKind::TimedOut);
  EXPECT_EQ(e.message(), "file-system call did not return in time");
}

class DeadlineFsTest : public ::testing::Test {
 protected:
  // The counts cover all wrappers in the process, so a call left over from another test would
  // distort the numbers here.
  void SetUp() override { ASSERT_EQ(deadline_fs_counts(), (DeadlineCounts{0, 0})); }
  // Runs even when an assertion ended the test early, so calls still waiting are released here.
  void TearDown() override {
    finish_waiting_calls();
    EXPECT_TRUE(counts_become({0, 0}));
  }

  // Four calls on four wrappers, each waiting in the open of a pipe nobody writes to.
  void start_four_waiting_calls() {
    for (int i = 0; i < 4; ++i) {
      const fs::path fifo = fifos_.make();
      // The long deadline keeps these calls in flight, not abandoned, while a test runs.
      busy_.push_back(DeadlineFs::create(plain_, 20s));
      // The wrapper and the path are captured by value, so growth of the vector cannot pull them
      // away from the running thread.
      calls_.push_back(std::async(std::launch::async,
                                  [fs_ = busy_.back(), fifo] { return fs_->open_read(fifo); }));
    }
    // Without this wait, a later call could take a place before the four have filled them.
    ASSERT_TRUE(counts_become({4, 0}));
  }
  void finish_waiting_calls() {
    // The pipes come first: waiting on the futures before releasing them would last until the 20
    // second deadlines. A future already consumed by get() is no longer valid and must not be
    // waited on.
    fifos_.release_all();
    for (auto& c : calls_)
      if (c.valid()) c.wait();
  }

  testing::TempDir tmp_;
  Fifos fifos_{tmp_};
  std::shared_ptr<FileSystemOps> plain_ = make_plain_fs();
  std::vector<std::shared_ptr<DeadlineFs>> busy_;
  // A future from std::async blocks in its destructor until its call ends. These are destroyed
  // before the pipes, so TearDown has to release the pipes earlier.
  std::vector<std::future<IoResult<FileReader>>> calls_;
};

TEST_F(DeadlineFsTest, PassesResultsThrough) {
  auto fs_ = DeadlineFs::create(plain_, 5s);
  auto w = fs_->create_new_file(tmp_ / "a.txt");
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE(w->write_fmt("{}", "abc"));
  // The destination is the job's own copy: the caller's path may go at once.
  {
    // The destination path is freed at the end of this block, right after the call returns.
    auto to = std::make_unique<fs::path>(tmp_ / "b.txt");
    ASSERT_TRUE(fs_->rename(tmp_ / "a.txt", *to));
  }
  EXPECT_EQ(testing::read_file(tmp_ / "b.txt"), "abc");
  EXPECT_EQ(fs_->metadata(tmp_ / "b.txt")->size, 3u);
  EXPECT_EQ(fs_->metadata(tmp_ / "none").error().kind, IoKind::NotFound);
  EXPECT_TRUE(fs_->apply_attr4(tmp_ / "none"));
  EXPECT_FALSE(fs_->timed_out());
  EXPECT_EQ(deadline_fs_counts(), (DeadlineCounts{0, 0}));
}

TEST_F(DeadlineFsTest, HangingOpenTimesTheWrapperOutForGood) {
  const fs::path fifo = fifos_.make();
  auto fs_ = DeadlineFs::create(plain_, 200ms);
  const auto start = Clock::now();
  auto r = fs_->open_read(fifo);
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  expect_timed_out(r.error());
  // The call must neither give up early nor overrun its 200 ms by 50 ms or more.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 250ms);
  EXPECT_TRUE(fs_->timed_out());
  // The two flags part later: this one clears when the hanging call returns, while the timed-out
  // state stays and keeps refusing calls.
  EXPECT_TRUE(fs_->abandoned_call_pending());
  EXPECT_EQ(deadline_fs_counts(), (DeadlineCounts{1, 1}));

  // Every later call fails at once, even one that would return at once.
  const auto again = Clock::now();
  expect_timed_out(fs_->apply_attr4(tmp_.path()).error());
  EXPECT_LT(Clock::now() - again, 50ms);

  // A new wrapper over the same operations works.
  auto fresh = DeadlineFs::create(plain_, 200ms);
  EXPECT_TRUE(fresh->metadata(tmp_.path()));

  ASSERT_TRUE(fifos_.release(0));
  EXPECT_TRUE(counts_become({0, 0}));
  EXPECT_FALSE(fs_->abandoned_call_pending());
  EXPECT_TRUE(fs_->timed_out());
  expect_timed_out(fs_->metadata(tmp_.path()).error());
}

TEST_F(DeadlineFsTest, FourHangsFailEveryCallUntilTheyReturn) {
  std::vector<std::shared_ptr<DeadlineFs>> hung;
  for (int i = 0; i < 4; ++i) {
    const fs::path fifo = fifos_.make();
    hung.push_back(DeadlineFs::create(plain_, 50ms));
    expect_timed_out(hung.back()->open_read(fifo).error());
  }
  // The hung calls still hold all four places, although their callers have left.
  EXPECT_EQ(deadline_fs_counts(), (DeadlineCounts{4, 4}));

  // The deadline is five seconds, yet the refusal must come within 50 ms: when abandoned calls
  // hold all the places, a new call is turned away without waiting.
  auto fresh = DeadlineFs::create(plain_, 5s);
  const auto start = Clock::now();
  auto refused = fresh->metadata(tmp_.path());
  ASSERT_FALSE(refused);
  expect_timed_out(refused.error());
  EXPECT_LT(Clock::now() - start, 50ms);
  EXPECT_FALSE(fresh->timed_out()) << "a refused admission does not time the wrapper out";

  // One returned hang lowers both counts, since that call was in flight and abandoned at once.
  ASSERT_TRUE(fifos_.release(2));
  EXPECT_TRUE(counts_become({3, 3}));
  EXPECT_TRUE(fresh->metadata(tmp_.path())) << "three hangs leave room for calls";
  fifos_.release_all();
  EXPECT_TRUE(counts_become({0, 0}));
  EXPECT_TRUE(fresh->metadata(tmp_.path()));
}

TEST_F(DeadlineFsTest, FifthCallerAdmittedWhenAnInFlightCallReturns) {
  start_four_waiting_calls();
  auto fifth = DeadlineFs::create(plain_, 20s);
  auto waiting = std::async(std::launch::async, [&] {
    const auto start = Clock::now();
    // Waits for a place, because the four calls ahead of it are in flight but not abandoned.
    auto r = fifth->set_hidden(tmp_.path());
    return std::pair(std::move(r), Clock::now() - start);
  });
  ASSERT_TRUE(fifos_.release(1));
  auto [result, took] = waiting.get();
  EXPECT_TRUE(result) << result.error().message();
  // Well below the 20 second deadlines, so the place must have come from the released pipe and not
  // from a timeout.
  EXPECT_LT(took, 10s);
  // The released open returned its own refusal: a pipe is not a plain file.
  auto opened = calls_[1].get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "not a plain file");
  finish_waiting_calls();
  EXPECT_TRUE(counts_become({0, 0}));
}

TEST_F(DeadlineFsTest, WaitingForAPlaceEndsAtTheCallersDeadline) {
  start_four_waiting_calls();
  auto late = DeadlineFs::create(plain_, 100ms);
  const auto start = Clock::now();
  expect_timed_out(late->metadata(tmp_.path()).error());
  // With ordinary calls in all the places, the caller waits its full 100 ms, unlike the immediate
  // refusal when they are all abandoned.
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_FALSE(late->timed_out()) << "it was never queued";
  finish_waiting_calls();
  // The same wrapper works again once there is room, because its call never reached a worker.
  EXPECT_TRUE(late->metadata(tmp_.path()));
}

// The host's own files, with a hook before open_read and operations that fail abnormally:
// metadata throws a standard exception, create_folder something else.
class ProbeFs : public FileSystemOps {
 public:
  explicit ProbeFs(std::shared_ptr<FileSystemOps> inner) : inner_(std::move(inner)) {}
  std::function<void()> before_open_read;

  IoResult<Path> resolve_link(const Path& p) override { return inner_->resolve_link(p); }
  IoResult<FileMeta> metadata(const Path&) override { throw std::runtime_error("disk on fire"); }
  IoResult<std::vector<std::string>> list_folder(const Path& p) override {
    return inner_->list_folder(p);
  }
  IoResult<FileReader> open_read(const Path& p) override {
    // Runs on the thread that performs the operation, which is the wrapper's worker. The test for
    // an empty hook is needed because calling an empty std::function throws.
    if (before_open_read) before_open_read();
    return inner_->open_read(p);
  }
  IoResult<std::optional<FileReader>> open_read_unchanged(const Path& p, std::uint64_t s,
                                                          std::uint64_t m) override {
    return inner_->open_read_unchanged(p, s, m);
  }
  IoResult<void> create_folder(const Path&) override { throw 42; }
  IoResult<FileWriter> create_new_file(const Path& p) override {
    return inner_->create_new_file(p);
  }
  IoResult<FileWriter> open_resume(const Path& p, std::uint64_t o) override {
    return inner_->open_resume(p, o);
  }
  IoResult<void> rename(const Path& f, const Path& t) override { return inner_->rename(f, t); }
  IoResult<void> set_mtime(const Path& p, std::uint64_t m) override {
    return inner_->set_mtime(p, m);
  }
  IoResult<void> apply_attr4(const Path& p) override { return inner_->apply_attr4(p); }
  IoResult<void> set_hidden(const Path& p) override { return inner_->set_hidden(p); }
  IoResult<void> mark_downloaded(const Path& p, bool s) override {
    return inner_->mark_downloaded(p, s);
  }
  IoResult<void> remove_file(const Path& p) override { return inner_->remove_file(p); }
  IoResult<void> remove_tree(const Path& p) override { return inner_->remove_tree(p); }
  IoResult<std::optional<std::uint64_t>> free_space(const Path& p) override {
    return inner_->free_space(p);
  }

 private:
  std::shared_ptr<FileSystemOps> inner_;
};

TEST_F(DeadlineFsTest, SecondCallQueuedBehindAHangStillRunsLater) {
  const fs::path fifo = fifos_.make();
  auto probe = std::make_shared<ProbeFs>(plain_);
  std::promise<void> entered;
  // A promise can be set only once, so this probe serves a single open_read.
  probe->before_open_read = [&] { entered.set_value(); };
  auto fs_ = DeadlineFs::create(probe, 300ms);
  auto first = std::async(std::launch::async, [&] { return fs_->open_read(fifo); });
  entered.get_future().wait();  // the worker is inside the hanging open
  // The worker is stuck in the open, so this call waits in the queue until its own 300 ms are
  // over.
  auto second = fs_->remove_tree(tmp_ / "made-late");
  // The folder is created only after the second caller gave up. If it is gone at the end, the
  // queued removal must have run later.
  fs::create_directory(tmp_ / "made-late");
  ASSERT_FALSE(second);
  expect_timed_out(second.error());
  auto first_result = first.get();
  ASSERT_FALSE(first_result);
  expect_timed_out(first_result.error());
  ASSERT_TRUE(fifos_.release(0));
  // Zero means both abandoned calls have finished, so the folder can be checked without a race.
  EXPECT_TRUE(counts_become({0, 0}));
  EXPECT_FALSE(fs::exists(tmp_ / "made-late")) << "the abandoned call ran after its caller gave up";
}

TEST_F(DeadlineFsTest, ThrowingOperationGivesAnErrorAndKeepsTheWorker) {
  auto fs_ = DeadlineFs::create(std::make_shared<ProbeFs>(plain_), 5s);
  // More failures than there are places: none of them may keep its place.
  for (int i = 0; i < 6; ++i) {
    const auto start = Clock::now();
    auto r = fs_->metadata(tmp_.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoKind::Other);
    // The message joins the operation's name with the exception's text. A thrown value that is not
    // a standard exception has no text, so below only the name is left.
    EXPECT_EQ(r.error().message(), "file-system call metadata failed: disk on fire");
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(deadline_fs_counts(), (DeadlineCounts{0, 0}));
  }
  auto odd = fs_->create_folder(tmp_ / "x");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "file-system call create_folder failed");
  // An operation that throws has still returned in time, so the wrapper remains usable.
  EXPECT_FALSE(fs_->timed_out());
  auto listed = fs_->list_folder(tmp_.path());
  EXPECT_TRUE(listed) << "the worker still serves";
  auto other = DeadlineFs::create(plain_, 5s);
  EXPECT_TRUE(other->metadata(tmp_.path()));
}

TEST_F(DeadlineFsTest, WorkerIsNamedAndReused) {
  auto fs_ = DeadlineFs::create(plain_, 5s);
  // A first call makes sure the worker exists before the threads are listed.
  ASSERT_TRUE(fs_->apply_attr4(tmp_.path()));
  std::string comm;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::string name = testing::read_file(task.path() / "comm");
    // The kernel ends the comm text with a newline, so the comparison includes it.
    if (name == "zv-files-fs\n") comm = name;
  }
  EXPECT_EQ(comm, "zv-files-fs\n");
  // The threads are counted before and after five more calls; a thread started per call and kept
  // would raise the second number.
  std::size_t before = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++before;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(fs_->apply_attr4(tmp_.path()));
  std::size_t after = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++after;
  EXPECT_EQ(before, after) << "one thread per wrapper, not one per call";
}

}  // namespace
}  // namespace zv::files
