// The estimate of bulk bytes in flight on hand-made sequences of pacer totals and limiter
// snapshots: departures and acknowledgement, loss credit, overhead learning, slot clearing
// after a gap, the departure-slot walk, fresh batches and the acknowledgement samples.

#include <gtest/gtest.h>

#include "zv/transport/scavenger/delivery.hpp"

namespace zv::transport::scavenger {
namespace {

constexpr std::uint64_t kMs = 1'000'000;
constexpr MonoNs kT0 = 600'000'000 * kMs;  // on a 2 ms slot boundary

struct Snap {
  std::uint64_t sent = 0, packets = 0, lost = 0, acked = 0, in_flight = 0, word = 0;
  operator LimiterSnapshot() const {
    LimiterSnapshot s;
    s.sent = sent;
    s.packets = packets;
    s.lost = lost;
    s.acked = acked;
    s.in_flight = in_flight;
    s.batch_word = word;
    return s;
  }
};

// A window fed with cumulative pacer totals, one call per 2 ms slot unless told otherwise.
struct Feed {
  DeliveryWindow w;
  MonoNs now = kT0;
  std::uint64_t released = 0, bulk = 0;
  std::uint64_t step(std::uint64_t add_released, std::uint64_t add_bulk, const Snap& s,
                     MonoNs advance = 2 * kMs) {
    if (w.next_slot) now += advance;
    released += add_released;
    bulk += add_bulk;
    return record_delivery(w, now, released, bulk, s);
  }
};

TEST(RecordDelivery, BulkStaysInFlightUntilTheAcknowledgedTotalMoves) {
  struct Case {
    std::uint64_t in_flight_after_ack, result;
  } cases[] = {{0, 0}, {1000, 1000}, {5000, 2000}};
  for (const auto& c : cases) {
    Feed f;
    EXPECT_EQ(f.step(0, 0, {}), 0u);
    // Without send totals everything released counts as gone out at once.
    EXPECT_EQ(f.step(3000, 2000, {}), 2000u);
    EXPECT_EQ(f.w.pending_bulk, 0u);
    EXPECT_EQ(f.w.departures[f.w.slot].bytes, 3000u);
    EXPECT_EQ(f.w.departures[f.w.slot].bulk, 2000u);
    // The acknowledged total moves: only what the connection still has in flight counts,
    // taken from the newest departures.
    EXPECT_EQ(f.step(0, 0, {.acked = 3000, .in_flight = c.in_flight_after_ack}), c.result)
        << c.in_flight_after_ack;
  }
}

TEST(RecordDelivery, LossCreditAbsorbsRetransmissions) {
  Feed f;
  f.step(0, 0, {.sent = 100, .packets = 1, .word = 2});
  // 1000 bulk bytes released while a 1200-byte loss is reported and nothing is sent.
  EXPECT_EQ(f.step(1000, 1000, {.sent = 100, .packets = 1, .lost = 1200, .word = 2}), 1000u);
  EXPECT_EQ(f.w.pending_bulk, 1000u);
  EXPECT_EQ(f.w.loss_credit, 1200u);
  // The retransmission (1200 bytes + 40 overhead) is not new data: the bulk stays pending.
  EXPECT_EQ(f.step(0, 0, {.sent = 1340, .packets = 2, .lost = 1200, .word = 2}), 1000u);
  EXPECT_EQ(f.w.pending_bulk, 1000u);
  EXPECT_EQ(f.w.loss_credit, 0u);
  // The next 1000 + 40 bytes are the bulk leaving.
  EXPECT_EQ(f.step(0, 0, {.sent = 2380, .packets = 3, .lost = 1200, .word = 2}), 1000u);
  EXPECT_EQ(f.w.pending_bulk, 0u);
  EXPECT_EQ(f.w.departures[f.w.slot].bytes, 1000u);
  EXPECT_EQ(f.w.departures[f.w.slot].bulk, 1000u);

  // A fresh batch keeps no more credit than the losses of its own interval.
  Feed g;
  g.step(0, 0, {.sent = 100, .packets = 1, .word = 2});
  g.step(0, 0, {.sent = 100, .packets = 1, .lost = 5000, .word = 2});
  EXPECT_EQ(g.w.loss_credit, 5000u);
  g.step(0, 0, {.sent = 100, .packets = 1, .lost = 5300, .word = 5});
  EXPECT_EQ(g.w.loss_credit, 300u);
}

TEST(RecordDelivery, OverheadIsLearnedAtFreshBatchesOverEnoughPackets) {
  struct Case {
    std::uint64_t per_packet, packets, word, overhead;
    bool learned;
  } cases[] = {
      {56, 4096, 3, 44, true},   // (3 × 40 + 56) / 4
      {100, 4096, 3, 46, true},  // clamped to 64
      {0, 4096, 3, 36, true},    // clamped to 24
      {56, 4096, 4, 40, false},  // the batch word moved, but not application-limited
      {56, 4095, 3, 40, false},  // too few packets
  };
  for (const auto& c : cases) {
    Feed f;
    f.step(0, 0, {.sent = 1, .word = 2});
    const std::uint64_t released = c.packets * 1000;
    f.step(released, 0,
           {.sent = 1 + released + c.packets * c.per_packet, .packets = c.packets, .word = c.word});
    EXPECT_EQ(f.w.overhead, c.overhead) << c.per_packet << " " << c.packets << " " << c.word;
    EXPECT_EQ(f.w.learn_packets, c.learned ? 0u : c.packets);
  }
}

TEST(RecordDelivery, OverheadIsAtLeastFortyAfterThousandPacketsWithoutAFreshBatch) {
  Feed learned;
  learned.step(0, 0, {.sent = 1, .word = 2});
  learned.step(4096 * 1000, 0, {.sent = 1 + 4096 * 1000, .packets = 4096, .word = 3});
  ASSERT_EQ(learned.w.overhead, 36u);  // learned from no overhead at all
  struct Case {
    std::uint64_t packets, left;
  } cases[] = {{1000, 9000}, {1024, 5000}};
  for (const auto& c : cases) {
    Feed f = learned;
    // 10 000 bytes released; the packets carry 40 bytes of overhead each plus 5000 bytes.
    const Snap s{
        .sent = 1 + 4096 * 1000 + c.packets * 40 + 5000, .packets = 4096 + c.packets, .word = 3};
    f.step(10'000, 0, s);
    EXPECT_EQ(f.w.departures[f.w.slot].bytes, c.left) << c.packets;
  }
}

TEST(RecordDelivery, SlotsPassedOverAreCleared) {
  Feed f;
  f.step(0, 0, {});
  f.step(3000, 0, {});  // slot 1
  EXPECT_EQ(f.w.departures[1].bytes, 3000u);
  f.step(1000, 0, {});  // slot 2
  EXPECT_EQ(f.w.release_sum, 4000u);
  // 255 slots later the window has wrapped round to slot 1: it is cleared, slot 2 is not.
  f.step(0, 0, {}, 255 * 2 * kMs);
  EXPECT_EQ(f.w.slot, 1u);
  EXPECT_EQ(f.w.release_sum, 1000u);
  EXPECT_EQ(f.w.releases[2].bytes, 1000u);
  EXPECT_EQ(f.w.departures[1].bytes, 0u);
  f.step(0, 0, {});
  EXPECT_EQ(f.w.release_sum, 0u);
  // A long gap clears the whole window and no more.
  f.step(700, 0, {}, 10'000 * kMs);
  EXPECT_EQ(f.w.release_sum, 700u);
  EXPECT_EQ(f.w.next_slot, f.now / (2 * kMs) + 1);
}

TEST(RecordDelivery, UnacknowledgedBytesWalkTheNewestDepartures) {
  // Departures, oldest first: 1000 with 600 bulk, 1000 with none, 1000 with 400 bulk; the
  // acknowledged total moved just before the last one.
  struct Case {
    std::uint64_t in_flight, result;
  } cases[] = {{0, 400}, {500, 400}, {1500, 900}, {5000, 1000}};
  for (const auto& c : cases) {
    Feed f;
    f.step(0, 0, {});
    f.step(1000, 600, {});
    f.step(1000, 0, {});
    EXPECT_EQ(f.step(1000, 400, {.acked = 2000, .in_flight = c.in_flight}), c.result)
        << c.in_flight;
    EXPECT_EQ(f.w.left - f.w.left_mark, 1000u);
  }
}

TEST(RecordDelivery, FreshBatchKeepsOnlyTheBulkOfTheLastThreeSlotsPending) {
  struct Case {
    std::uint64_t word, pending;
  } cases[] = {{5, 2000}, {3, 2000}, {4, 5000}, {2, 5000}};
  for (const auto& c : cases) {
    Feed f;
    const Snap idle{.sent = 100, .packets = 1, .word = 2};  // nothing leaves
    f.step(0, 0, idle);
    for (int k = 0; k < 5; ++k) f.step(1000, 1000, idle);
    EXPECT_EQ(f.w.pending_bulk, 5000u);
    Snap last = idle;
    last.word = c.word;
    // The new slot holds nothing; the two before it 1000 bulk bytes each.
    EXPECT_EQ(f.step(0, 0, last), c.pending) << c.word;
  }
}

TEST(RecordDelivery, AcknowledgementSamplesAtLeastFiftyMillisecondsApart) {
  Feed f;
  f.step(0, 0, {});
  EXPECT_EQ(f.w.ack_count, 1u);
  EXPECT_FALSE(f.w.ack_span());
  f.step(0, 0, {.acked = 1000}, 50 * kMs - 1);  // just short of 50 ms: not taken
  EXPECT_EQ(f.w.ack_count, 1u);
  f.step(0, 0, {.acked = 2000}, 1);
  ASSERT_TRUE(f.w.ack_span());
  EXPECT_EQ(f.w.ack_span()->first.at, kT0);
  EXPECT_EQ(f.w.ack_span()->second.acked, 2000u);
  for (std::uint64_t k = 3; k <= 6; ++k) f.step(0, 0, {.acked = k * 1000}, 50 * kMs);
  EXPECT_EQ(f.w.ack_count, 5u);
  // Six samples in a ring of five: the oldest is the second one.
  EXPECT_EQ(f.w.ack_span()->first.at, kT0 + 50 * kMs);
  EXPECT_EQ(f.w.ack_span()->first.acked, 2000u);
  EXPECT_EQ(f.w.ack_span()->second.acked, 6000u);
}

}  // namespace
}  // namespace zv::transport::scavenger
