// The virtual-file registry and the content feeds on explicit times: reader ids, bindings
// reused, continued and evicted, paste counts, cancellation, the status-code table, and the
// reads of a feed with its hold-back of a file's last bytes, its stall and resume rules.
#include <thread>

#include <gtest/gtest.h>

#include "vfile_fixture.hpp"
#include "zv/clipboard/vfile_registry.hpp"

namespace zv::clipboard {
namespace {

using test::ManualClock;
using test::pattern;
using test::push_whole;
using test::RecordingSource;

// The feed keeps the caller's manual clock, so its time limits run on the time a test advances,
// not on real time.
std::shared_ptr<VfileFeed> new_feed(const std::shared_ptr<ManualClock>& c) {
  return std::make_shared<VfileFeed>(c);
}

// Both tables are written as literal numbers, so a change to a code or a status mapping fails here
// even if the constants and their users still agree with each other.
TEST(VfileErrors, KindsCodesAndStatusTable) {
  struct Row {
    VfileError e;
    std::uint32_t code;
  };
  for (const auto& r :
       {Row{VfileError::Network, 0x8007003B}, Row{VfileError::DataError, 0x80070017},
        Row{VfileError::NotFound, 0x80070002}, Row{VfileError::AccessDenied, 0x80070005},
        Row{VfileError::Cancelled, 0x800704C7}}) {
    EXPECT_EQ(vfile_error_code(r.e), r.code) << vfile_error_name(r.e);
  }
  // The number behind the kind is pinned as well: reordering the enumeration so that Cancelled is
  // no longer 4 fails here.
  EXPECT_EQ(static_cast<int>(VfileError::Cancelled), 4);
  struct Status {
    std::uint32_t status;
    VfileError e;
  };
  // Several statuses share Network, and so does 0: a status that reports no failure still maps to
  // an error when it is asked for one.
  for (const auto& s :
       {Status{0x0100, VfileError::NotFound}, Status{0x0101, VfileError::AccessDenied},
        Status{0x0102, VfileError::Network}, Status{0x0103, VfileError::Network},
        Status{0x0104, VfileError::DataError}, Status{0x0105, VfileError::Network},
        Status{0x0107, VfileError::Network}, Status{0, VfileError::Network}}) {
    EXPECT_EQ(vfile_error_of_status(s.status), s.e) << s.status;
  }
}

// A read whose bytes would reach the given file size returns only once the end marker has come.
// Without that rule a reader could take a file for complete although its job failed just after the
// last chunk.
TEST(VfileFeedReads, LastBytesWaitForTheEndMarker) {
  auto clock = std::make_shared<ManualClock>();
  Bytes buf(64);
  {
    // All 10 bytes are queued and the size is 10, but no end marker follows. The job's failure is
    // therefore the result, and the queued bytes are not handed out.
    auto f = new_feed(clock);
    ASSERT_TRUE(push_vfile_chunk(*f, 0, 0, pattern(10)));
    // The read would reach the end of a 10-byte file: held back, the job fails meanwhile.
    finish_vfile_feed(*f, kVfileStatusAccessDenied, false);
    EXPECT_EQ(read_vfile_feed(*f, 0, 0, 10, buf, kVfileReadTimeoutNs),
              std::unexpected(VfileError::AccessDenied));
  }
  {
    // The size is an argument of each read, not a property of the feed, so one feed can be read
    // here first as a 20-byte file and then as a 10-byte one.
    auto f = new_feed(clock);
    ASSERT_TRUE(push_vfile_chunk(*f, 0, 0, pattern(10)));
    // Short of the end the bytes go out at once.
    EXPECT_EQ(read_vfile_feed(*f, 0, 0, 20, std::span(buf).first(4), kVfileReadTimeoutNs), 4u);
    // The first read took 4 of the 10 queued bytes. The other 6 run from offset 4 to the size 10
    // and wait for the marker, hence the thread. The result is 6 whether the marker arrives before
    // or during the read.
    std::thread reader(
        [&] { EXPECT_EQ(read_vfile_feed(*f, 0, 4, 10, buf, kVfileReadTimeoutNs), 6u); });
    push_vfile_end(*f, 0);
    reader.join();
  }
}

// A read looks only at the front of the queue. Chunks of earlier files are dropped, and a front
// chunk that is of a later file, at another offset or too long is an error; the read does not
// search further back for a match.
TEST(VfileFeedReads, HeadOfTheQueueDecides) {
  auto clock = std::make_shared<ManualClock>();
  Bytes buf(1 << 20);
  struct Case {
    const char* name;
    std::uint64_t read_file;
    std::uint64_t read_offset;
    std::uint64_t size;
    std::expected<std::size_t, VfileError> want;
  };
  // Queue: 100 bytes of file 2, then 64 KiB of file 3 at offset 0, then 100 of file 4.
  for (const auto& c : {
           // Traced: reading file 3 drops the 100 bytes of file 2 and gets 65536. At offset 100
           // the chunk at offset 0 does not fit. Reading file 1 meets file 2, which is already
           // past it. With a size of 1000, a chunk of 65536 bytes runs over the end.
           Case{"stale file 2 dropped, file 3 read", 3, 0, 1 << 20, 65536},
           Case{"file 3 at another offset", 3, 100, 1 << 20, std::unexpected(VfileError::Network)},
           Case{"a later file's chunk at the head", 1, 0, 1 << 20,
                std::unexpected(VfileError::Network)},
           Case{"bytes beyond the size of the file", 3, 0, 1000,
                std::unexpected(VfileError::Network)},
       }) {
    // Each case needs its own feed, because a read consumes or drops chunks and would change the
    // queue for the next case.
    auto f = new_feed(clock);
    ASSERT_TRUE(push_vfile_chunk(*f, 2, 0, pattern(100)));
    ASSERT_TRUE(push_vfile_chunk(*f, 3, 0, pattern(65536)));
    ASSERT_TRUE(push_vfile_chunk(*f, 4, 0, pattern(100)));
    // The count covers the chunks of all files in the queue: 100 + 65536 + 100 = 65736.
    EXPECT_EQ(f->buffered(), 65736u);
    EXPECT_EQ(read_vfile_feed(*f, c.read_file, c.read_offset, c.size, buf, kVfileReadTimeoutNs),
              c.want)
        << c.name;
  }
  // One chunk per read, in place: 100 bytes, then the rest from offset 100.
  auto f = new_feed(clock);
  // The two chunks have different patterns and join at offset 65536, so the reads below show both
  // where a read stops and where the next one goes on.
  ASSERT_TRUE(push_vfile_chunk(*f, 3, 0, pattern(65536)));
  ASSERT_TRUE(push_vfile_chunk(*f, 3, 65536, pattern(65536, 9)));
  // The timeout can be 0 because the bytes are already queued. The size of 1 MiB keeps the read
  // clear of the file's end, so nothing is held back.
  EXPECT_EQ(read_vfile_feed(*f, 3, 0, 1 << 20, std::span(buf).first(100), 0), 100u);
  // The buffer has room for both chunks, but the read stops at the chunk's border: 65536 - 100 =
  // 65436 bytes.
  EXPECT_EQ(read_vfile_feed(*f, 3, 100, 1 << 20, buf, 0), 65436u);
  EXPECT_EQ(buf[0], pattern(65536)[100]);
  EXPECT_EQ(f->buffered(), 65536u);
  // A file of 2: a stale chunk of file 2 left the buffered count.
  auto g = new_feed(clock);
  ASSERT_TRUE(push_vfile_chunk(*g, 2, 0, pattern(100)));
  ASSERT_TRUE(push_vfile_chunk(*g, 3, 0, pattern(10)));
  // The 10 bytes end short of the size 20 and go out without an end marker. Dropping the stale 100
  // and delivering these 10 must both be counted off, which leaves 0 below.
  EXPECT_EQ(read_vfile_feed(*g, 3, 0, 20, buf, 0), 10u);
  EXPECT_EQ(g->buffered(), 0u);
}

// With nothing queued, the way the job ended decides the read's result. The cancelled flag
// outranks the code, a code missing from the table (0x0199) gives Network, and a clean end with
// bytes still owed is Network too.
TEST(VfileFeedReads, FinalStatusOfAnEmptyQueue) {
  auto clock = std::make_shared<ManualClock>();
  Bytes buf(16);
  struct Case {
    std::uint32_t code;
    bool cancelled;
    VfileError want;
  };
  for (const auto& c : {Case{0, false, VfileError::Network},
                        Case{kVfileStatusDataError, false, VfileError::DataError},
                        Case{kVfileStatusAccessDenied, true, VfileError::Cancelled},
                        Case{kVfileStatusNotFound, false, VfileError::NotFound},
                        Case{0x0199, false, VfileError::Network}}) {
    auto f = new_feed(clock);
    finish_vfile_feed(*f, c.code, c.cancelled);
    // If this second end took effect, the rows for DataError, NotFound and the cancelled job would
    // all turn into Network.
    finish_vfile_feed(*f, 0, false);  // the first end decides
    EXPECT_EQ(read_vfile_feed(*f, 0, 0, 100, buf, kVfileReadTimeoutNs), std::unexpected(c.want))
        << c.code;
  }
  // A closed feed can get no more bytes: the read ends at once.
  auto f = new_feed(clock);
  // Closing differs from finishing: later chunks are refused with broken_pipe, and a read fails at
  // once. The test does not advance the clock here, so a read that waited would not reach its
  // timeout.
  close_vfile_feed(*f);
  EXPECT_EQ(push_vfile_chunk(*f, 0, 0, pattern(3)).error(),
            std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(read_vfile_feed(*f, 0, 0, 100, buf, kVfileReadTimeoutNs),
            std::unexpected(VfileError::Network));
  // Empty chunks are accepted and not queued.
  auto e = new_feed(clock);
  EXPECT_TRUE(push_vfile_chunk(*e, 0, 0, {}));
  EXPECT_EQ(e->buffered(), 0u);
}

// The limit covers the whole read, not each wait inside it. Otherwise a peer could keep a reader
// blocked for as long as it caused wake-ups.
TEST(VfileFeedReads, OneReadWaitsSixtySecondsInAll) {
  auto clock = std::make_shared<ManualClock>();
  auto f = new_feed(clock);
  Bytes buf(16);
  // Atomic because the test looks at it while the reader thread may be setting it.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_EQ(read_vfile_feed(*f, 0, 0, 100, buf, kVfileReadTimeoutNs),
              std::unexpected(VfileError::Network));
    done = true;
  });
  // The reader must be waiting before time moves. If it started after the first advance, its
  // deadline would lie 60 s after that point, and the join below would not return.
  clock->await_waiter();
  clock->advance(59 * kNsPerSec);
  (void)push_vfile_chunk(*f, 7, 0, {});  // woken by nothing useful
  EXPECT_FALSE(done.load());
  // This makes 60 s in all. Had the wake-up at 59 s restarted the limit, the deadline would now be
  // at 119 s and the join would hang.
  clock->advance(kNsPerSec);
  reader.join();
  EXPECT_TRUE(done.load());
}

// The notifier runs when a read takes the buffered count from the threshold to below it. One byte
// is read: threshold to threshold - 1 notifies, threshold - 1 to threshold - 2 was below already,
// and threshold + 1 to the threshold is not yet below.
TEST(VfileFeedReads, ResumeNotifierOnCrossingTheThreshold) {
  auto clock = std::make_shared<ManualClock>();
  Bytes buf(1);
  for (const auto& [start, calls] : {std::pair<std::uint64_t, int>{kVfileResumeThreshold, 1},
                                     {kVfileResumeThreshold - 1, 0},
                                     {kVfileResumeThreshold + 1, 0}}) {
    auto f = new_feed(clock);
    int n = 0;
    set_vfile_resume_notifier(*f, [&] { ++n; });
    ASSERT_TRUE(push_vfile_chunk(*f, 0, 0, Bytes(start)));
    // The huge size keeps this one-byte read far from the file's end, so the hold-back plays no
    // part even though no end marker was pushed.
    EXPECT_EQ(read_vfile_feed(*f, 0, 0, 1ull << 40, buf, 0), 1u);
    EXPECT_EQ(n, calls) << start;
    // Closing adds one call in each of the three cases, whatever the buffered count, so whoever
    // waits for the notifier to resume is woken then too.
    close_vfile_feed(*f);
    EXPECT_EQ(n, calls + 1) << "closing notifies too";
  }
}

// A stream stalls when its job still runs and no reader has been attached for 60 s. An open reader
// that merely does not read does not count as missing, however long it pauses.
TEST(VfileFeedStall, OnlyAnIdleRunningJobStalls) {
  auto clock = std::make_shared<ManualClock>();
  auto f = new_feed(clock);
  // A new feed counts as having a reader from the start, so the stall time does not begin before a
  // registry has let go of it.
  EXPECT_FALSE(vfile_stream_stalled(*f)) << "a reader is attached";
  auto src = std::make_shared<RecordingSource>(VfileGroup{{"a", 100, 0, 0, false}});
  auto reg = new_vfile_registry(1, src, kVfileReadTimeoutNs, kVfileGroupTimeoutNs, clock);
  const auto r = reg->next_vfile_request_id();
  Bytes buf(10);
  // The first read is what starts the job, so it has to run on a thread: the feed the test must
  // fill exists only after the request has been made, which the loop below waits for.
  std::thread reader([&] { EXPECT_EQ(reg->read_vfile_chunk(r, 0, 0, buf), 10u); });
  while (src->request_count() == 0) std::this_thread::yield();
  auto feed = src->feed(0);
  ASSERT_TRUE(push_vfile_chunk(*feed, 0, 0, pattern(10)));
  reader.join();
  EXPECT_FALSE(vfile_stream_stalled(*feed));
  // Twice the stall limit passes while the reader is open but idle.
  clock->advance(120 * kNsPerSec);
  EXPECT_FALSE(vfile_stream_stalled(*feed)) << "held by a binding with its reader";
  {
    // A binding that delivered its file stays, detached, when its reader closes: the stall
    // clock of its running job starts.
    auto src2 =
        std::make_shared<RecordingSource>(VfileGroup{{"a", 4, 0, 0, false}, {"b", 4, 0, 0, false}});
    auto reg2 = new_vfile_registry(2, src2, kVfileReadTimeoutNs, kVfileGroupTimeoutNs, clock);
    const auto r2 = reg2->next_vfile_request_id();
    std::thread t([&] { EXPECT_EQ(reg2->read_vfile_chunk(r2, 0, 0, buf), 4u); });
    while (src2->request_count() == 0) std::this_thread::yield();
    auto f2 = src2->feed(0);
    // The read takes the file's last bytes, so this delivery has to bring the end marker along;
    // otherwise the reader would stay blocked and the join would not return.
    push_whole(*f2, 0, pattern(4));
    t.join();
    // The 60 s are counted from this close, not from the last read or the last chunk.
    reg2->close_vfile_reader(r2);
    ASSERT_EQ(reg2->bindings().size(), 1u);
    EXPECT_FALSE(f2->reader_attached());
    EXPECT_FALSE(vfile_stream_stalled(*f2));
    // The limit is tested from both sides: 59 s is not a stall, and exactly 60 s is one.
    clock->advance(59 * kNsPerSec);
    EXPECT_FALSE(vfile_stream_stalled(*f2));
    clock->advance(kNsPerSec);
    EXPECT_TRUE(vfile_stream_stalled(*f2)) << "60 s without a reader while the job runs";
    // Once the job has ended, a missing reader holds nothing up, so the same feed stops being
    // stalled without any reader returning.
    finish_vfile_feed(*f2, 0, false);
    EXPECT_FALSE(vfile_stream_stalled(*f2)) << "the job has ended";
    // The closed state takes precedence over the ended job, which by itself has just given false.
    close_vfile_feed(*f2);
    EXPECT_TRUE(vfile_stream_stalled(*f2)) << "a closed feed is always stalled";
  }
}

// ---- the registry ----

struct RegistryRig {
  // Members are initialised in the order of their declaration, and the registry is built from the
  // clock and the source, so both must stay declared before it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSource> src;
  std::shared_ptr<VfileRegistry> reg;
  explicit RegistryRig(VfileGroup g)
      : src(std::make_shared<RecordingSource>(std::move(g))),
        reg(new_vfile_registry(7, src, kVfileReadTimeoutNs, kVfileGroupTimeoutNs, clock)) {}

  // A read of `n` bytes; when it starts a job, the peer delivers that job's bytes as
  // `deliver` says.
  std::expected<std::size_t, VfileError> read(std::uint64_t reader, std::uint64_t file,
                                              std::uint64_t offset, std::size_t n,
                                              const std::function<void(VfileFeed&)>& deliver = {}) {
    Bytes buf(n);
    // Counted before the thread starts, because the read may make its request at once. The old
    // count is then the index of the new job's feed.
    const std::size_t before = src->request_count();
    std::expected<std::size_t, VfileError> r = 0;
    std::thread t([&] { r = reg->read_vfile_chunk(reader, file, offset, buf); });
    // Pass `deliver` only when the read must start a job: without a new request the loop below
    // does not end. Leaving it out states that the read is answered from queued bytes or fails
    // without waiting for any.
    if (deliver) {
      // The new job's feed.
      while (src->request_count() == before) std::this_thread::yield();
      deliver(*src->feed(before));
    }
    t.join();
    // Each read gets its own point in time, so the bindings have distinct last uses and the order
    // in which they are evicted is fixed.
    clock->advance(kNsPerMs);
    return r;
  }
};

// Closing reader 2 does not free its number. A reused id would let a new reader be taken for the
// closed one.
TEST(VfileRegistryTest, ReaderIdsStartAtOneAndAreNeverReused) {
  RegistryRig rig({{"a", 1, 0, 0, false}});
  EXPECT_EQ(rig.reg->next_vfile_request_id(), 1u);
  EXPECT_EQ(rig.reg->next_vfile_request_id(), 2u);
  rig.reg->close_vfile_reader(2);
  EXPECT_EQ(rig.reg->next_vfile_request_id(), 3u);
}

// These reads are answered from the group's list alone, so they are called directly, with no
// thread to feed them. Index 1 is a directory and index 3 lies just past the three entries; both
// give NotFound.
TEST(VfileRegistryTest, ReadsThatStartNoJob) {
  RegistryRig rig({{"a", 10, 0, 0, false}, {"d", 0, 0, 0, true}, {"empty", 0, 0, 0, false}});
  const auto r = rig.reg->next_vfile_request_id();
  Bytes buf(10);
  EXPECT_EQ(rig.reg->read_vfile_chunk(r, 0, 10, buf), 0u) << "at the size";
  EXPECT_EQ(rig.reg->read_vfile_chunk(r, 0, 0, std::span(buf).first(0)), 0u) << "length 0";
  EXPECT_EQ(rig.reg->read_vfile_chunk(r, 2, 0, buf), 0u) << "an empty file";
  EXPECT_EQ(rig.reg->read_vfile_chunk(r, 1, 0, buf), std::unexpected(VfileError::NotFound));
  EXPECT_EQ(rig.reg->read_vfile_chunk(r, 3, 0, buf), std::unexpected(VfileError::NotFound));
  EXPECT_EQ(rig.src->request_count(), 0u);
  EXPECT_EQ(rig.src->fetches, 1) << "the group is fetched once and cached";
}

// A group that could not be fetched is not remembered as a failure, while one that was fetched is
// cached and answers later calls without the source.
TEST(VfileRegistryTest, GroupNotObtained) {
  RegistryRig rig({});
  EXPECT_EQ(rig.reg->current_vfile_group(), std::unexpected(VfileError::Network));
  EXPECT_EQ(rig.reg->current_vfile_group(), std::unexpected(VfileError::Network));
  EXPECT_EQ(rig.src->fetches, 2) << "nothing cached, the next call tries again";
  // The waiting form: the step is asked with 10 ms and may give up; the deadline is 30 s.
  std::vector<MonoNs> budgets;
  // The step returns false on its third call, which ends the wait at once although the clock has
  // not moved towards the deadline.
  EXPECT_EQ(rig.reg->wait_vfile_group([&](MonoNs b) {
    budgets.push_back(b);
    return budgets.size() < 3;
  }),
            std::unexpected(VfileError::Network));
  EXPECT_EQ(budgets, (std::vector<MonoNs>{kVfileWaitStepNs, kVfileWaitStepNs, kVfileWaitStepNs}));
  int steps = 0;
  // Each step uses up 10 s however small its budget is, so the 30 s are reached after the third
  // step and there is no fourth.
  EXPECT_EQ(rig.reg->wait_vfile_group([&](MonoNs) {
    ++steps;
    rig.clock->advance(10 * kNsPerSec);
    return true;
  }),
            std::unexpected(VfileError::Network));
  EXPECT_EQ(steps, 3) << "the group arriving after 30 s is too late";
  // It arrives while the step runs.
  steps = 0;
  // The group appears during the second step, and the look that follows the step finds it. It is
  // set under the source's lock, as the source's state is shared.
  auto got = rig.reg->wait_vfile_group([&](MonoNs) {
    if (++steps == 2) {
      std::lock_guard lock(rig.src->mu);
      rig.src->group = std::make_shared<const VfileGroup>(VfileGroup{{"x", 1, 0, 0, false}});
    }
    return true;
  });
  ASSERT_TRUE(got);
  EXPECT_EQ((**got)[0].path, "x");
  EXPECT_EQ(rig.reg->cached_group(), *got);
  // From here on the source would fail a poll, and the step passed is empty, so success can only
  // come from the cache.
  rig.src->poll_failure = 0x0102;
  EXPECT_TRUE(rig.reg->wait_vfile_group({})) << "cached: no poll";
}

TEST(VfileRegistryTest, RefusedJobsGiveTheirKind) {
  for (const auto& [status, want] : {std::pair{0x0101u, VfileError::AccessDenied},
                                     {0x0107u, VfileError::Network},
                                     {0x0100u, VfileError::NotFound},
                                     {0x0104u, VfileError::DataError}}) {
    RegistryRig rig({{"a", 10, 0, 0, false}});
    // The request itself is refused, so no bytes are to come and the reads below pass no
    // `deliver`.
    rig.src->refuse = status;
    const auto r = rig.reg->next_vfile_request_id();
    EXPECT_EQ(rig.read(r, 0, 0, 10), std::unexpected(want)) << status;
    EXPECT_TRUE(rig.reg->bindings().empty()) << "no binding kept for a refused job";
  }
}

TEST(VfileRegistryTest, SequentialReaderStaysOnItsJob) {
  RegistryRig rig({{"a", 10, 0, 0, false}});
  const auto r = rig.reg->next_vfile_request_id();
  // All 10 bytes are queued at once but only 4 are taken. The next read gets the other 6 from the
  // same job, and the one at offset 10 ends at the size.
  EXPECT_EQ(rig.read(r, 0, 0, 4, [](VfileFeed& f) { push_whole(f, 0, pattern(10)); }), 4u);
  EXPECT_EQ(rig.read(r, 0, 4, 100), 6u);
  EXPECT_EQ(rig.read(r, 0, 10, 100), 0u);
  EXPECT_EQ(rig.src->request_count(), 1u);
  ASSERT_EQ(rig.reg->bindings().size(), 1u);
  EXPECT_EQ(rig.reg->bindings()[0].position, 10u);
  EXPECT_EQ(rig.src->requests[0].group, 7u);
}

// One job can carry on into the files after the one it was started for. A new reader at offset 0
// of the next regular file takes over the binding that has delivered the file before it, and
// directories in between are skipped.
TEST(VfileRegistryTest, ContinuationToTheNextRegularFile) {
  // File 1 delivered; file 2 a directory, so a read of file 3 at 0 continues on file 1's job.
  RegistryRig rig(
      {{"z", 0, 0, 0, false}, {"a", 10, 0, 0, false}, {"d", 0, 0, 0, true}, {"c", 5, 0, 0, false}});
  const auto a = rig.reg->next_vfile_request_id();
  EXPECT_EQ(rig.read(a, 1, 0, 100,
                     [](VfileFeed& f) {
                       push_whole(f, 1, pattern(10));
                       push_whole(f, 3, pattern(5, 3));
                       // The job ends before file 3 is read. Its queued bytes must remain readable
                       // after a clean end, or the continuation below would fail.
                       finish_vfile_feed(f, 0, false);
                     }),
            10u);
  rig.reg->close_vfile_reader(a);
  ASSERT_EQ(rig.reg->bindings().size(), 1u) << "a binding that delivered its file stays";
  EXPECT_FALSE(rig.reg->bindings()[0].owned);
  const auto b = rig.reg->next_vfile_request_id();
  EXPECT_EQ(rig.read(b, 3, 0, 100), 5u);
  EXPECT_EQ(rig.src->request_count(), 1u) << "no new request";
  // The binding now belongs to reader b at file 3, position 5, and still names job 2, the job that
  // was started for file 1.
  EXPECT_EQ(rig.reg->bindings()[0], (VfileRegistry::BindingView{true, b, 3, 5, 2, 0}));
  // The job is done and its binding delivered the last regular file: dropped on the next bind,
  // nothing cancelled.
  const auto c = rig.reg->next_vfile_request_id();
  EXPECT_EQ(rig.read(c, 1, 0, 100, [](VfileFeed& f) { push_whole(f, 1, pattern(10)); }), 10u);
  EXPECT_EQ(rig.src->request_count(), 2u);
  EXPECT_TRUE(rig.src->cancelled_jobs().empty());
  EXPECT_EQ(rig.reg->bindings().size(), 1u);
}

// Each reader takes 10 of 100 bytes and stays open, so its binding is idle in the middle of a
// file. The fifth bind finds four such bindings and may leave three, which with its own makes four
// again.
TEST(VfileRegistryTest, TheCapKeepsThreeIdleBindingsAndNeverOneInARead) {
  VfileGroup g;
  for (int i = 0; i < 7; ++i) g.push_back({"f" + std::to_string(i), 100, 0, 0, false});
  RegistryRig rig(g);
  // Sequential readers: from the fourth bind on, the least recently used idle one goes.
  for (std::uint32_t i = 0; i < 5; ++i) {
    const auto r = rig.reg->next_vfile_request_id();
    EXPECT_EQ(
        rig.read(r, i, 0, 10, [i](VfileFeed& f) { (void)push_vfile_chunk(f, i, 0, pattern(50)); }),
        10u);
    EXPECT_EQ(rig.reg->bindings().size(), std::min<std::size_t>(i + 1, 4)) << i;
  }
  // The cancel of the evicted job travels inside the request that replaces it. This source numbers
  // its jobs 2, 4, 6 and so on, so job 2 is the oldest.
  EXPECT_EQ(rig.src->requests[4].previous, 2u) << "job 2 cancelled through the new request";
  EXPECT_TRUE(rig.src->requests[4].cancel_previous);
  EXPECT_EQ(rig.src->cancelled_jobs(), (std::vector<std::uint32_t>{2}));
}

// Bindings inside a read may push the number past the cap. The excess is removed at a later bind,
// once they are idle.
TEST(VfileRegistryTest, FiveStayingBindingsLoseTheirTwoOldest) {
  VfileGroup g;
  for (int i = 0; i < 6; ++i) g.push_back({"f" + std::to_string(i), 100, 0, 0, false});
  RegistryRig rig(g);
  // Four readers wait in reads for their first bytes: a fifth bind evicts none of them.
  std::vector<std::thread> blocked;
  std::vector<std::uint64_t> readers;
  for (std::uint32_t i = 0; i < 4; ++i) {
    readers.push_back(rig.reg->next_vfile_request_id());
    // The reader id and the file index are captured by value, because both change for the next
    // thread while this one is still running.
    blocked.emplace_back([&rig, r = readers.back(), i] {
      Bytes buf(10);
      EXPECT_EQ(rig.reg->read_vfile_chunk(r, i, 0, buf), 10u);
    });
    while (rig.src->request_count() < i + 1) std::this_thread::yield();
  }
  const auto five = rig.reg->next_vfile_request_id();
  EXPECT_EQ(
      rig.read(five, 4, 0, 10, [](VfileFeed& f) { (void)push_vfile_chunk(f, 4, 0, pattern(50)); }),
      10u);
  EXPECT_TRUE(rig.src->cancelled_jobs().empty());
  // Four bindings in reads plus the new one: the cap of four gives way rather than cutting off a
  // blocked reader.
  EXPECT_EQ(rig.reg->bindings().size(), 5u);
  // The blocked reads finish one after another, each 1 ms apart, so their last uses follow the job
  // order. The fifth reader finished before them all, which makes job 10 the oldest although it
  // was started last.
  for (std::uint32_t i = 0; i < 4; ++i) {
    (void)push_vfile_chunk(*rig.src->feed(i), i, 0, pattern(50));
    blocked[i].join();
    rig.clock->advance(kNsPerMs);
  }
  // Five idle bindings of live readers; by last use: job 10 (the fifth), then jobs 2, 4, 6,
  // 8. A new bind retires job 10 and cancels job 2 with its request.
  const auto six = rig.reg->next_vfile_request_id();
  EXPECT_EQ(
      rig.read(six, 5, 0, 10, [](VfileFeed& f) { (void)push_vfile_chunk(f, 5, 0, pattern(50)); }),
      10u);
  // Five are idle and three may stay, so two must go. A request names only one previous job, so
  // job 10 is cancelled on its own beforehand and job 2 goes with the request, which gives the
  // order 10, 2.
  const auto& last = rig.src->requests.back();
  EXPECT_TRUE(last.cancel_previous);
  EXPECT_EQ(last.previous, 2u);
  EXPECT_EQ(rig.src->cancelled_jobs(), (std::vector<std::uint32_t>{10, 2}));
  EXPECT_TRUE(rig.src->requests[0].feed->closed());
  EXPECT_TRUE(rig.src->requests[4].feed->closed());
  std::vector<std::uint32_t> jobs;
  for (const auto& b : rig.reg->bindings()) jobs.push_back(b.job_id);
  EXPECT_EQ(jobs, (std::vector<std::uint32_t>{4, 6, 8, 12}));
}

// What closing does depends on how far the reader got: after 4 of 10 bytes the job is cancelled
// and its feed closed, while a fully delivered file leaves a binding that a later reader may
// continue from.
TEST(VfileRegistryTest, ClosingAReader) {
  RegistryRig rig({{"a", 10, 0, 0, false}, {"b", 10, 0, 0, false}});
  const auto a = rig.reg->next_vfile_request_id();
  const auto b = rig.reg->next_vfile_request_id();
  EXPECT_EQ(
      rig.read(a, 0, 0, 4, [](VfileFeed& f) { (void)push_vfile_chunk(f, 0, 0, pattern(10)); }), 4u);
  EXPECT_EQ(rig.read(b, 1, 0, 100, [](VfileFeed& f) { push_whole(f, 1, pattern(10)); }), 10u);
  rig.reg->close_vfile_reader(a);
  EXPECT_EQ(rig.src->cancelled_jobs(), (std::vector<std::uint32_t>{2})) << "in the middle";
  EXPECT_TRUE(rig.src->feed(0)->closed());
  rig.reg->close_vfile_reader(b);
  ASSERT_EQ(rig.reg->bindings().size(), 1u) << "the whole file was delivered: kept, detached";
  // The binding no longer has an owner but still carries the closed reader's id, its file, the
  // position 10 and job 4.
  EXPECT_EQ(rig.reg->bindings()[0], (VfileRegistry::BindingView{false, b, 1, 10, 4, 0}));
  EXPECT_EQ(rig.src->cancelled_jobs().size(), 1u);
}

// The outcome of the paste decides about a detached binding: success keeps it, failure drops it
// and cancels its job, which no one has finished.
TEST(VfileRegistryTest, PasteEndsAndCounts) {
  struct Case {
    bool success;
    std::size_t kept;
  };
  for (const auto& c : {Case{true, 1}, Case{false, 0}}) {
    RegistryRig rig({{"a", 10, 0, 0, false}});
    rig.reg->add_vfile_user();
    const auto a = rig.reg->next_vfile_request_id();
    EXPECT_EQ(rig.read(a, 0, 0, 100, [](VfileFeed& f) { push_whole(f, 0, pattern(10)); }), 10u);
    rig.reg->close_vfile_reader(a);
    rig.reg->release_vfile_group(c.success);
    EXPECT_EQ(rig.reg->bindings().size(), c.kept) << c.success;
    EXPECT_EQ(rig.src->cancelled_jobs().size(), 1 - c.kept) << "its job still ran";
  }
  RegistryRig rig({{"a", 10, 0, 0, false}});
  // Releases without a matching user leave the count at 0. If it wrapped or went negative, the two
  // users added below would not be counted as two.
  rig.reg->release_vfile_group(true);
  rig.reg->release_vfile_group(false);
  EXPECT_EQ(rig.reg->users(), 0u) << "never below 0";
  rig.reg->add_vfile_user();
  rig.reg->add_vfile_user();
  rig.reg->release_vfile_group(false);
  EXPECT_EQ(rig.reg->users(), 1u);
}

// A cancelled job marks the whole group, not just its own binding. Reader b asks for another file
// that was never requested and still gets Cancelled, without a request to the peer.
TEST(VfileRegistryTest, ACancelledReadCancelsTheWholeGroup) {
  RegistryRig rig({{"a", 10, 0, 0, false}, {"b", 10, 0, 0, false}});
  const auto a = rig.reg->next_vfile_request_id();
  // The job ends cancelled while the read waits for its bytes.
  EXPECT_EQ(rig.read(a, 0, 0, 4,
                     [](VfileFeed& f) { finish_vfile_feed(f, kVfileStatusAccessDenied, true); }),
            std::unexpected(VfileError::Cancelled));
  EXPECT_TRUE(rig.reg->cancelled());
  EXPECT_TRUE(rig.reg->bindings().empty());
  const auto b = rig.reg->next_vfile_request_id();
  EXPECT_EQ(rig.read(b, 1, 0, 4), std::unexpected(VfileError::Cancelled));
  EXPECT_EQ(rig.src->request_count(), 1u) << "the peer is not asked again";
}

// The cancellation is found by the next read, not by a waiting one. It must not be treated like a
// lost job, which a read would simply start again.
TEST(VfileRegistryTest, AJobCancelledBetweenReadsCancelsTheGroup) {
  RegistryRig rig({{"a", 10, 0, 0, false}});
  const auto a = rig.reg->next_vfile_request_id();
  EXPECT_EQ(rig.read(a, 0, 0, 4, [](VfileFeed& f) { (void)push_vfile_chunk(f, 0, 0, pattern(4)); }),
            4u);
  // The peer cancels the transfer while no read waits: the next read does not start it again.
  finish_vfile_feed(*rig.src->feed(0), 0x0102, true);
  EXPECT_EQ(rig.read(a, 0, 4, 4), std::unexpected(VfileError::Cancelled));
  EXPECT_TRUE(rig.reg->cancelled());
  EXPECT_EQ(rig.src->request_count(), 1u);
}

// Unlike a cancellation, a failure costs only the binding: the same reader may read on, and its
// next read starts a new job at the offset it needs.
TEST(VfileRegistryTest, AFailedReadRetiresItsBindingAndTheNextStartsAJob) {
  RegistryRig rig({{"a", 10, 0, 0, false}});
  const auto a = rig.reg->next_vfile_request_id();
  EXPECT_EQ(rig.read(a, 0, 0, 4, [](VfileFeed& f) { (void)push_vfile_chunk(f, 0, 0, pattern(4)); }),
            4u);
  // The peer sends bytes of another offset: the read fails and its running job is cancelled.
  (void)push_vfile_chunk(*rig.src->feed(0), 0, 7, pattern(3));
  // The reader stands at offset 4 but the front chunk starts at 7. The job has not ended, so
  // dropping the binding also has to cancel it.
  EXPECT_EQ(rig.read(a, 0, 4, 4), std::unexpected(VfileError::Network));
  EXPECT_TRUE(rig.reg->bindings().empty());
  EXPECT_EQ(rig.src->cancelled_jobs(), (std::vector<std::uint32_t>{2}));
  // The new job is asked for from offset 4, so the bytes delivered before the failure are not sent
  // again.
  EXPECT_EQ(rig.read(a, 0, 4, 4, [](VfileFeed& f) { (void)push_vfile_chunk(f, 0, 4, pattern(4)); }),
            4u);
  EXPECT_EQ(rig.src->request_count(), 2u);
  EXPECT_EQ(rig.src->requests[1].offset, 4u);
  // A job that failed while nobody read it is dropped on the next bind without a cancel.
  finish_vfile_feed(*rig.src->feed(1), kVfileStatusDataError, false);
  // The file has 10 bytes, so a read of 4 at offset 8 gets 2. These are the last ones, hence the
  // end marker after the chunk.
  EXPECT_EQ(rig.read(a, 0, 8, 4,
                     [](VfileFeed& f) {
                       (void)push_vfile_chunk(f, 0, 8, pattern(2));
                       push_vfile_end(f, 0);
                     }),
            2u);
  EXPECT_EQ(rig.src->cancelled_jobs().size(), 1u);
}

// When the registry goes away, a binding in the middle of its file is cancelled and its feed
// closed, while the one that delivered its file last is released with its job still running.
TEST(VfileRegistryTest, TheEndRetiresAllButTheLastDeliveredFile) {
  auto clock = std::make_shared<ManualClock>();
  auto src =
      std::make_shared<RecordingSource>(VfileGroup{{"a", 10, 0, 0, false}, {"b", 10, 0, 0, false}});
  std::shared_ptr<VfileFeed> f0, f1;
  {
    RegistryRig rig({});
    rig.src = src;
    // The registry is rebuilt on the outer source but on the rig's own clock, because the rig's
    // read counts requests on its source and advances that clock.
    rig.reg = new_vfile_registry(7, src, kVfileReadTimeoutNs, kVfileGroupTimeoutNs, rig.clock);
    const auto a = rig.reg->next_vfile_request_id();
    EXPECT_EQ(
        rig.read(a, 0, 0, 4, [](VfileFeed& f) { (void)push_vfile_chunk(f, 0, 0, pattern(10)); }),
        4u);
    const auto b = rig.reg->next_vfile_request_id();
    EXPECT_EQ(rig.read(b, 1, 0, 100, [](VfileFeed& f) { push_whole(f, 1, pattern(10)); }), 10u);
    // These references keep the feeds alive past the rig, so their state can be checked after the
    // registry has gone.
    f0 = src->feed(0);
    f1 = src->feed(1);
  }
  EXPECT_EQ(src->cancelled_jobs(), (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(f0->closed());
  EXPECT_FALSE(f1->closed()) << "only let go of";
}

}  // namespace
}  // namespace zv::clipboard
