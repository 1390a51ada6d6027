// Clipboard and file traffic in the pacing loop, turn by turn on explicit times: the chunks of
// a file transfer and of a clipboard item reach their streams, they take only the room the
// video leaves, the diagnostic generator stops at its byte limit, chunks of an ended
// transfer or a withdrawn item are dropped, and a state its producer holds never blocks
// the loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "log_capture.hpp"
#include "sender_rig.hpp"

namespace zv::host::service {
namespace {

using testing::kMs;
using testing::LoopRig;
using testing::make_frame;

// A stream that takes every chunk and confirms it at once (or refuses all of them).
class RecordingWriter final : public BulkStreamWriter {
 public:
  SendResult write(SharedBytes chunk) override {
    if (refuse)
      return std::unexpected(transport::TransportError::channel_closed(transport::Channel::Files));
    chunks.push_back(chunk.size());
    bytes += chunk.size();
    return {};
  }
  std::uint64_t confirmed() const override { return unconfirmed ? 0 : bytes; }
  std::uint64_t written() const override { return bytes; }
  bool broken() const override { return is_broken; }
  std::vector<std::size_t> chunks;
  std::uint64_t bytes = 0;
  bool refuse = false;
  bool unconfirmed = false;            // the viewer acknowledges nothing
  std::atomic<bool> is_broken{false};  // the viewer stopped the stream
};

// Video of `frame_bytes` every 1/60 s for `ms`, turned in 1 ms steps; the link stamps each
// datagram with the rig's time. Returns each frame's delay from hand-over to the send stamp
// of its last datagram (µs).
std::vector<std::uint32_t> stream_video(LoopRig& rig, std::uint64_t ms, std::size_t frame_bytes,
                                        const std::function<void(std::uint64_t)>& each_ms = {}) {
  std::vector<std::uint32_t> handed;
  std::uint32_t frame = 0;
  for (std::uint64_t i = 0; i < ms; ++i) {
    rig.t += kMs;
    rig.link->epoch = static_cast<std::uint32_t>(rig.t / 1000);
    if (each_ms) each_ms(i);
    if (i * 60 / 1000 >= handed.size()) {
      handed.push_back(static_cast<std::uint32_t>(rig.t / 1000));
      const std::uint32_t id = frame++;
      auto slices = make_frame(id, {frame_bytes / 2, frame_bytes - frame_bytes / 2}, id == 0);
      rig.feed(std::move(slices));
    } else {
      rig.tick();
    }
  }
  std::map<std::uint32_t, std::uint32_t> last;
  for (const auto& s : rig.link->of(transport::Channel::Video)) {
    const auto h = testing::header_of(s.bytes);
    last[h.frame_id] = std::max(last[h.frame_id], h.t_packetize_us);
  }
  std::vector<std::uint32_t> delays;
  for (const auto& [f, stamp] : last)
    if (f < handed.size()) delays.push_back(stamp - handed[f]);
  return delays;
}

std::uint32_t p95(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) * 95 / 100];
}

TEST(BulkInTheLoop, AFileTransferTakesOnlyTheRoomTheVideoLeaves) {
  // 10 Mbit/s of video on a 20 Mbit/s estimate, with and without a file transfer.
  LoopRig plain(20'000'000, 100);
  plain.start();
  const auto base = stream_video(plain, 4000, 20'833);

  LoopRig rig(20'000'000, 100);
  rig.setup.files = std::make_shared<FileTransfer>();
  rig.start();
  auto writer = std::make_shared<RecordingWriter>();
  begin_file_transfer(*rig.setup.files, 7, writer);
  const auto with = stream_video(rig, 4000, 20'833, [&](std::uint64_t) {
    std::lock_guard lock(rig.setup.files->mu);
    while (rig.setup.files->backlog.queue.size() < 4)
      transport::pacer::ring_push_back(rig.setup.files->backlog,
                                       SharedBytes(std::vector<std::uint8_t>(65'536, 1)));
  });
  ASSERT_EQ(with.size(), base.size());
  std::printf("p95 send delay: %u us without, %u us with the transfer (%llu bytes in 4 s)\n",
              p95(base), p95(with), static_cast<unsigned long long>(writer->bytes));
  EXPECT_LE(p95(with), p95(base) + 2000) << p95(base) << " µs without the transfer";
  // The transfer ran above its floor (1 Mbit/s) and below the room the video leaves.
  const double bulk_bps = static_cast<double>(writer->bytes) * 8 / 4.0;
  EXPECT_GT(bulk_bps, 1'000'000);
  EXPECT_LT(bulk_bps, 10'000'000);
  EXPECT_EQ(rig.loop->p7_total_bytes(), writer->bytes);
  for (auto c : writer->chunks) EXPECT_TRUE(c >= 1 && c <= 16'384) << c;
  EXPECT_EQ(rig.setup.counters->frames_refused.get(), 0u);
}

TEST(BulkInTheLoop, TheGeneratorStopsAtItsByteLimitOnce) {
  struct Case {
    std::int64_t kind;
    std::uint64_t max_bytes;
    bool stops;
  };
  for (const Case c : {Case{FileTransfer::kGenerator, 1'000'000, true},
                       Case{FileTransfer::kGenerator, 0, false}, Case{7, 1'000'000, false}}) {
    SCOPED_TRACE(c.kind);
    testing::LogCapture logs;
    LoopRig rig(20'000'000, 100);
    rig.setup.files = std::make_shared<FileTransfer>();
    rig.setup.bulk_max_bytes = c.max_bytes;
    rig.setup.bulk_stop_notifier = std::make_shared<std::atomic<std::uint8_t>>(1);
    rig.setup.bulk_stopped = std::make_shared<std::atomic<std::uint8_t>>(0);
    BulkTestState test;
    test.phase->store(kPhaseBulk);
    rig.setup.bulk_test = test;
    rig.start();
    auto writer = std::make_shared<RecordingWriter>();
    begin_file_transfer(*rig.setup.files, c.kind, writer,
                        SharedBytes(std::vector<std::uint8_t>(16'384, 0xAB)));
    for (int i = 0; i < 3000; ++i) {
      rig.t += kMs;
      if (c.kind != FileTransfer::kGenerator) {
        std::lock_guard lock(rig.setup.files->mu);
        if (rig.setup.files->backlog.queue.empty())
          transport::pacer::ring_push_back(rig.setup.files->backlog,
                                           SharedBytes(std::vector<std::uint8_t>(65'536, 1)));
      }
      rig.tick();
    }
    const auto limit_logs = logs.count("bulk: предел bulk_max_bytes достигнут — bulk остановлен");
    if (c.stops) {
      EXPECT_EQ(rig.setup.bulk_run->load(), kBulkLimitReached);
      EXPECT_GE(rig.loop->p7_total_bytes(), c.max_bytes);
      EXPECT_LT(rig.loop->p7_total_bytes(), c.max_bytes + 3 * 16'384);  // what was queued
      EXPECT_EQ(limit_logs, 1u);
      EXPECT_EQ(rig.setup.bulk_stop_notifier->load(), 2);
      EXPECT_EQ(rig.setup.bulk_stopped->load(), 1);
      EXPECT_EQ(test.phase->load(), kPhaseAfter);  // the bulk test's phase ends with it
    } else {
      EXPECT_EQ(rig.setup.bulk_run->load(), kBulkRunning);
      EXPECT_GT(rig.loop->p7_total_bytes(), 1'000'000u);
      EXPECT_EQ(limit_logs, 0u);
      EXPECT_EQ(rig.setup.bulk_stop_notifier->load(), 1);
      EXPECT_EQ(test.phase->load(), kPhaseBulk);
    }
  }
}

TEST(BulkInTheLoop, ChunksOfAnEndedTransferAreOrphansAndAFailedWriteStopsIt) {
  LoopRig rig(20'000'000, 100);
  rig.setup.files = std::make_shared<FileTransfer>();
  rig.start();
  auto writer = std::make_shared<RecordingWriter>();
  begin_file_transfer(*rig.setup.files, 7, writer);
  push_file_data(*rig.setup.files, SharedBytes(std::vector<std::uint8_t>(65'536, 1)));
  rig.run_for(1);
  const auto queued = rig.loop->pacer().queued_class_bytes(transport::pacer::kFiles);
  ASSERT_GT(queued, 0u);
  end_file_transfer(*rig.setup.files);
  rig.run_for(200);
  EXPECT_GT(rig.loop->orphaned_chunks(), 0u);
  EXPECT_EQ(rig.loop->pacer().queued_class_bytes(transport::pacer::kFiles), 0u);

  // A write that fails stops the transfer: no more chunks are fed or written.
  writer->refuse = true;
  begin_file_transfer(*rig.setup.files, 7, writer);
  for (int i = 0; i < 4; ++i)
    push_file_data(*rig.setup.files, SharedBytes(std::vector<std::uint8_t>(65'536, 1)));
  rig.run_for(200);
  {
    std::lock_guard lock(rig.setup.files->mu);
    EXPECT_TRUE(rig.setup.files->stopped);
    EXPECT_EQ(rig.setup.files->bytes, 0u);
  }
  EXPECT_EQ(rig.loop->pacer().queued_class_bytes(transport::pacer::kFiles), 0u);
}

// A file job's reader waits on the transfer, never looking again and again: the loop tells it
// when its chunks were written and when the transfer stopped, also when the stream broke while
// the flight cap held every write back.
TEST(BulkInTheLoop, AProducerWaitingOnTheTransferIsToldOfWritesAndOfABrokenStream) {
  LoopRig rig(20'000'000, 100);
  rig.setup.files = std::make_shared<FileTransfer>();
  rig.start();
  FileTransfer& f = *rig.setup.files;
  auto writer = std::make_shared<RecordingWriter>();
  begin_file_transfer(f, 7, writer);
  constexpr std::uint64_t kPushed = 200'000;
  push_file_data(f, SharedBytes(std::vector<std::uint8_t>(kPushed, 1)));
  // The waiter stands for the reader: it waits for everything written, then for the stop.
  std::atomic<int> seen{0};
  std::jthread waiter([&](std::stop_token stop) {
    std::unique_lock lock(f.mu);
    if (!f.changed.wait(lock, stop, [&] { return f.bytes >= kPushed; })) return;
    seen = 1;
    writer->unconfirmed = true;
    lock.unlock();
    push_file_data(f, SharedBytes(std::vector<std::uint8_t>(4 << 20, 2)));
    lock.lock();
    if (!f.changed.wait(lock, stop, [&] { return f.stopped; })) return;
    seen = 2;
  });
  const auto turn_until = [&](int want) {
    for (int i = 0; i < 20'000 && seen.load() < want; ++i) rig.run_for(1);
    return seen.load() >= want;
  };
  ASSERT_TRUE(turn_until(1));
  EXPECT_EQ(writer->bytes, kPushed);
  // Nothing is confirmed now: the flight reaches its cap and the writes stop.
  std::uint64_t held_at = 0;
  for (int i = 0; i < 100; ++i) {
    rig.run_for(50);
    if (writer->bytes == held_at) break;
    held_at = writer->bytes;
  }
  ASSERT_EQ(writer->bytes, held_at) << "the flight cap holds the writes back";
  ASSERT_LT(held_at, kPushed + (1u << 20));
  EXPECT_EQ(seen.load(), 1);
  writer->is_broken = true;
  ASSERT_TRUE(turn_until(2));
  EXPECT_EQ(writer->bytes, held_at);
}

TEST(BulkInTheLoop, AClipboardItemReachesItsStreamAndAWithdrawnOneIsSkipped) {
  LoopRig rig(20'000'000, 100);
  rig.setup.clipboard = std::make_shared<ClipboardSlot>();
  rig.start();
  auto writer = std::make_shared<RecordingWriter>();
  std::optional<bool> outcome;
  offer_clipboard_item(*rig.setup.clipboard, 1, SharedBytes(std::vector<std::uint8_t>(50'000, 3)),
                       writer, [&](bool ok) { outcome = ok; });
  rig.run_for(2000);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(writer->bytes, 50'000u);

  // Withdrawn with chunks queued: those chunks are dropped unsent.
  auto second = std::make_shared<RecordingWriter>();
  std::optional<bool> second_outcome;
  offer_clipboard_item(*rig.setup.clipboard, 2, SharedBytes(std::vector<std::uint8_t>(500'000, 4)),
                       second, [&](bool ok) { second_outcome = ok; });
  rig.run_for(1);
  const auto queued = rig.loop->pacer().queued_class_bytes(transport::pacer::kClipboard);
  ASSERT_GT(queued, 0u);
  const auto before = second->bytes;
  {
    std::lock_guard lock(rig.setup.clipboard->mu);
    settle_clipboard_item(*rig.setup.clipboard, false);
    EXPECT_GT(rig.setup.clipboard->skip, 0u);
  }
  ASSERT_TRUE(second_outcome.has_value());
  EXPECT_FALSE(*second_outcome);
  rig.run_for(200);
  EXPECT_EQ(second->bytes, before);
  EXPECT_EQ(rig.setup.clipboard->skip, 0u);
}

TEST(BulkInTheLoop, AStateItsProducerHoldsNeverBlocksTheLoop) {
  LoopRig rig(20'000'000, 100);
  rig.setup.files = std::make_shared<FileTransfer>();
  rig.setup.clipboard = std::make_shared<ClipboardSlot>();
  rig.start();
  auto writer = std::make_shared<RecordingWriter>();
  begin_file_transfer(*rig.setup.files, 7, writer);
  push_file_data(*rig.setup.files, SharedBytes(std::vector<std::uint8_t>(65'536, 1)));
  rig.run_for(5);
  const auto written = writer->bytes;
  {
    // The producer holds both states for 50 turns: the loop goes on, video leaves, no chunk
    // is written meanwhile.
    std::atomic<int> step{0};
    std::thread producer([&] {
      std::lock_guard files(rig.setup.files->mu);
      std::lock_guard clip(rig.setup.clipboard->mu);
      step = 1;
      while (step != 2) std::this_thread::yield();
    });
    while (step != 1) std::this_thread::yield();
    rig.feed(make_frame(0, {3000}, true));
    rig.run_for(50);
    EXPECT_EQ(writer->bytes, written);
    EXPECT_TRUE(rig.loop->stream_traffic_pending());
    step = 2;
    producer.join();
  }
  rig.run_for(500);
  EXPECT_GT(writer->bytes, written);
  EXPECT_FALSE(rig.link->of(transport::Channel::Video).empty());
}

}  // namespace
}  // namespace zv::host::service
