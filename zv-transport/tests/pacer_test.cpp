// The pacer: caps, refusals, discardable dropping, audio and cursor queues, budgets, burst
// windows, bulk admission and requeue.

#include <gtest/gtest.h>

#include "zv/transport/pacer/pacer.hpp"

using namespace zv::transport;
using namespace zv::transport::pacer;

namespace {

constexpr std::uint64_t kPacerMs = 1'000'000;

PacedPacket pacer_media(std::uint32_t seq, std::uint32_t frame, std::size_t len,
                        std::uint8_t flags = 0) {
  std::vector<std::uint8_t> b(len, 0xAB);
  b[0] = 1;
  if (len > 1) b[1] = flags;
  for (int i = 0; i < 4 && len >= 12; ++i) {
    b[4 + i] = static_cast<std::uint8_t>(seq >> (8 * i));
    b[8 + i] = static_cast<std::uint8_t>(frame >> (8 * i));
  }
  PacedPacket p;
  p.payload = SharedBytes(std::move(b));
  p.len = len;
  p.cls = kVideo;
  return p;
}

PacedPacket opaque(std::size_t len) {
  PacedPacket p;
  p.opaque = 1;
  p.payload = SharedBytes(std::vector<std::uint8_t>(len, 7));
  p.len = len;
  return p;
}

}  // namespace

TEST(Pacer, CapTable) {
  EXPECT_EQ(Pacer(10'000'000, 20).cap(), 25'000u);
  EXPECT_EQ(Pacer(1'000'000, 20).cap(), 3000u);  // the floor, not 2500
  EXPECT_EQ(Pacer(0, 20).rate(), 1u);
}

TEST(Pacer, RetransmissionReserve) {
  Pacer p(1'000'000, 20);
  // fill the cap with plain video first: retransmissions skip the cap
  ASSERT_FALSE(p.push_video(pacer_media(1, 1, 1500), 0));
  ASSERT_FALSE(p.push_video(pacer_media(2, 1, 1500), 0));
  for (std::uint32_t i = 0; i < 16; ++i) {
    // retransmissions queued behind plain video do not lead the queue
    EXPECT_FALSE(p.push_video(pacer_media(100 + i, 1, 1200, kFlagRetransmit), 0)) << i;
  }
  EXPECT_EQ(p.leading_retx().count, 0u);

  Pacer q(1'000'000, 20);
  for (std::uint32_t i = 0; i < 16; ++i)
    ASSERT_FALSE(q.push_video(pacer_media(100 + i, 1, 1200, kFlagRetransmit), 0));
  EXPECT_EQ(q.leading_retx().count, 16u);
  EXPECT_EQ(q.leading_retx().bytes, 16u * 1200);
  const auto err = q.push_video(pacer_media(200, 1, 1200, kFlagRetransmit), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, PacerError::Kind::RetxQueueFull);
  EXPECT_EQ(err->message(), "резерв ретрансмиссий pacer'а полон: 16 из 16");
  EXPECT_EQ(q.queue_len(3), 16u);
  // the leading retransmissions do not count against the cap either
  EXPECT_FALSE(q.push_video(pacer_media(300, 2, 2900), 0));
}

TEST(Pacer, QueueFullAndDiscardableDropping) {
  Pacer p(1'000'000, 20);  // cap 3000
  ASSERT_FALSE(p.push_video(pacer_media(1, 1, 1000, kFlagDiscardable), 0));
  ASSERT_FALSE(p.push_video(pacer_media(2, 1, 1000), 0));
  ASSERT_FALSE(p.push_video(pacer_media(3, 1, 1000, kFlagDiscardable), 0));
  // needs 1000 bytes: only the first discardable packet goes
  ASSERT_FALSE(p.push_video(pacer_media(4, 2, 1000), 0));
  EXPECT_EQ(p.drain_dropped_sequences(), std::vector<std::uint32_t>{1});
  EXPECT_EQ(p.queue_len(3), 3u);
  EXPECT_EQ(p.queued_bytes(3), 3000u);
  EXPECT_EQ(p.stats().discardable_dropped, 1u);
  // nothing discardable left in front of the need: refused
  const auto err = p.push_video(pacer_media(5, 2, 2500), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, PacerError::Kind::PacerQueueFull);
  EXPECT_EQ(err->message(), "очередь pacer'а полна: 2000 + 2500 > 3000 байт (20 мс данных)");
  EXPECT_EQ(p.stats().queue_full, 1u);
  // the refused push dropped the discardable packet 3 on its way; the others keep their order
  std::vector<std::uint32_t> order;
  for (std::uint64_t t = 0; t < 200 * kPacerMs && order.size() < 2; t += kPacerMs)
    while (auto r = p.poll(t)) order.push_back(media_seq(r->payload));
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 4}));
}

TEST(Pacer, AudioKeepsNewestTen) {
  Pacer p(10'000'000, 20);
  std::uint64_t dropped = 0;
  for (int i = 0; i < 11; ++i) {
    auto pk = opaque(100);
    pk.opaque = 0;
    dropped = p.push_audio(pk, 0);
  }
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(p.queue_len(2), 10u);
  EXPECT_EQ(p.queued_bytes(2), 1000u);
}

TEST(Pacer, CursorPositionReplaces) {
  Pacer p(10'000'000, 20);
  EXPECT_EQ(p.push_replacing(kCursorPosition, opaque(12), 0), 0u);
  EXPECT_EQ(p.push_replacing(kCursorPosition, opaque(12), 0), 1u);
  EXPECT_EQ(p.push_replacing(kCursorPosition, opaque(12), 0), 1u);
  EXPECT_EQ(p.queue_len(1), 1u);
  EXPECT_EQ(p.total_queued(), 12u);
}

TEST(Pacer, QueueZeroIgnoresBudgetAndCountsOverdraw) {
  Pacer p(1'000'000, 20);  // 125 bytes per ms
  for (int i = 0; i < 3; ++i) p.push_forced(kInput, opaque(1000), 0);
  ASSERT_TRUE(p.poll(0));  // budget 125 → −875
  EXPECT_EQ(p.overdrawn_bytes(), 875u);
  ASSERT_TRUE(p.poll(0));  // budget negative: all 1000 overdrawn
  EXPECT_EQ(p.overdrawn_bytes(), 1875u);
  EXPECT_LT(p.budget(), 0);
}

TEST(Pacer, FirstPacketOfABurstWindowMayOverdraw) {
  Pacer p(1'000'000, 20);
  ASSERT_FALSE(p.push_video(pacer_media(1, 1, 1200), 0));
  ASSERT_FALSE(p.push_video(pacer_media(2, 1, 1200), 0));
  ASSERT_TRUE(p.poll(0));   // budget 125 > 0, first of the window
  EXPECT_FALSE(p.poll(0));  // the second waits
  // after enough time the budget is positive again and a new window starts
  std::optional<ReleasedPacket> r;
  std::uint64_t t = 0;
  while (!r) r = p.poll(t += kPacerMs);
  EXPECT_GE(t, 9 * kPacerMs);
}

TEST(Pacer, BulkWithoutAndWithBucket) {
  Pacer p(10'000'000, 20);
  ASSERT_TRUE(p.push_bulk_chunk(kFiles, opaque(1000), 0));
  EXPECT_FALSE(p.push_bulk_chunk(kVideo, opaque(1000), 0));
  EXPECT_EQ(p.total_queued(), 1000u);
  p.push_forced(kVideo, pacer_media(1, 1, 1000), 0);
  auto r = p.poll(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cls, kVideo);  // bulk waits while higher queues hold packets
  r = p.poll(kPacerMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cls, kFiles);  // idle main budget carries bulk

  Pacer b(10'000'000, 20);
  b.configure_bulk(0, 0);
  ASSERT_TRUE(b.push_bulk_chunk(kFiles, opaque(1000), 0));
  for (std::uint64_t t = 0; t < 50 * kPacerMs; t += kPacerMs)
    EXPECT_FALSE(b.poll(t)) << t;  // never from the main budget
  b.configure_bulk(8'000'000, 0);  // 1000 bytes per ms into the bulk bucket
  std::optional<ReleasedPacket> got;
  for (std::uint64_t t = 50 * kPacerMs; t < 60 * kPacerMs && !got; t += kPacerMs) got = b.poll(t);
  ASSERT_TRUE(got);
  EXPECT_EQ(b.released_bytes(7), 1000u);
}

TEST(Pacer, CreditTurnOncePerWindow) {
  Pacer p(10'000'000, 20);
  p.configure_bulk(1'000'000, 1'000'000);  // all of it as credit
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(p.push_bulk_chunk(kClipboard, opaque(100), 0));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.push_video(pacer_media(i, 1, 100), 0));
  ASSERT_TRUE(p.poll(0));
  std::uint64_t t = 0;
  for (int i = 0; i < 20; ++i) {
    t += 2 * kPacerMs;
    while (p.poll(t)) {
    }
  }
  EXPECT_GE(p.bulk_turns(), 1u);
  EXPECT_EQ(p.released_packets(6), p.bulk_turns());
}

TEST(Pacer, RefillHorizonFollowsPollSpacing) {
  for (auto [spacing, cap] :
       {std::pair<std::uint64_t, std::uint64_t>{2 * kPacerMs, 3500}, {20 * kPacerMs, 9500}}) {
    Pacer p(8'000'000, 20);
    for (std::uint64_t t = 0; t <= 10 * spacing; t += spacing) p.poll(t);
    EXPECT_EQ(p.refill_horizon(), std::min<std::uint64_t>(spacing, 8 * kPacerMs));
    EXPECT_EQ(p.main_cap(), cap);
    EXPECT_EQ(p.budget(), static_cast<std::int64_t>(cap) * 1000);  // idle: budget sits at the cap
  }
}

TEST(Pacer, RequeueRestoresEverything) {
  Pacer p(10'000'000, 20);
  ASSERT_FALSE(p.push_video(pacer_media(1, 7, 1200), 0));
  ASSERT_FALSE(p.push_video(pacer_media(2, 7, 1200), 0));
  p.poll(0);  // refill only happens on poll; settle the first window
  Pacer q = p;
  auto r = p.poll(0);
  ASSERT_FALSE(r);  // second in the window with budget 1250−1200 < 1200
  r = q.poll(kPacerMs);
  ASSERT_TRUE(r);
  const auto budget = q.budget();
  const auto frame_bytes = q.frame_bytes();
  const auto window_released = q.window_released();
  q.requeue(*r);
  EXPECT_EQ(q.budget(), budget + 1'200'000);
  EXPECT_EQ(q.frame_bytes(), frame_bytes + 1200);
  EXPECT_EQ(q.window_released(), window_released - 1200);
  EXPECT_EQ(q.released_bytes(3), 1200u);  // the first one only
  EXPECT_EQ(q.queued_bytes(3), 1200u);
  EXPECT_EQ(q.stats().requeued, 1u);
  EXPECT_TRUE(q.backlog());
  auto again = q.poll(kPacerMs);
  ASSERT_TRUE(again);
  EXPECT_EQ(media_seq(again->payload), 2u);  // back at the head of its queue
  EXPECT_EQ(again->enqueued_at, r->enqueued_at);
}

TEST(Pacer, PurgeFramesBefore) {
  Pacer p(10'000'000, 50);
  ASSERT_FALSE(p.push_video(pacer_media(1, 5, 100), 0));
  ASSERT_FALSE(p.push_video(pacer_media(2, 6, 100), 0));
  ASSERT_FALSE(p.push_video(pacer_media(3, 7, 100), 0));
  ASSERT_FALSE(p.push_video(pacer_media(4, 0xFFFFFFF0u, 100), 0));  // far "older" in 32-bit order
  EXPECT_EQ(p.purge_frames_before(7), 300u);
  EXPECT_EQ(p.drain_dropped_sequences(), (std::vector<std::uint32_t>{1, 2, 4}));
  EXPECT_EQ(p.queue_len(3), 1u);
  EXPECT_EQ(p.frame_bytes(), 100u);
  EXPECT_EQ(p.purge_frames_before(8), 100u);
  EXPECT_EQ(p.frame_bytes(), 0u);
}

TEST(Pacer, SojournAndExcess) {
  Pacer p(8'000'000, 20);  // 1 byte per µs
  p.push_forced(kInput, opaque(500), 0);
  ASSERT_FALSE(p.push_video(pacer_media(1, 1, 1000), 0));  // 500 bytes ahead: 500 µs expected
  ASSERT_TRUE(p.poll(0));
  auto r = p.poll(2 * kPacerMs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sojourn_ns, 2 * kPacerMs);
  EXPECT_EQ(r->excess_ns, 1'500'000u);
  EXPECT_EQ(p.take_stats().max_excess_us, 1500u);
  EXPECT_EQ(p.stats().max_excess_us, 0u);
  EXPECT_EQ(p.stats().max_excess_us_total, 1500u);
}
