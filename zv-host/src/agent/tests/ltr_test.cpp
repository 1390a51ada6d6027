#include "agent/ltr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.hpp"

namespace zv::host::agent {
namespace {

constexpr std::uint64_t kLtrMs = 1'000'000;

// An encoder stage's view of the bookkeeping: every frame is planned and then encoded the
// way the plan says (an obedient encoder), unless the test says otherwise.
struct Stage {
  LtrState ltr;
  std::uint64_t now = 1000 * kLtrMs;

  Stage() { ltr.ltr_slots = 2; }

  LtrPlan encode(std::uint32_t frame, bool idr = false, bool repeat = false) {
    LtrPlan plan = ltr.plan_frame(frame, idr, repeat, now);
    ltr.on_encoded(frame, idr || plan.idr, plan.mark, plan.mark_slot, now);
    return plan;
  }
  // An IDR at `frame` that the viewer acknowledges at once: slot 0 Acked.
  void idr_acked(std::uint32_t frame) {
    encode(frame, true);
    ASSERT_TRUE(ltr.on_ack(0, frame, now));
  }
  const LtrSlotInfo& slot(int i) const { return ltr.core().slots[i]; }
};

TEST(Ltr, FirstMarkAfterAnIdrComesOnTheEighthFrameIntoSlotOne) {
  Stage s;
  s.encode(10, true);
  EXPECT_EQ(s.slot(0).state, LtrSlotState::Marked);
  EXPECT_EQ(s.ltr.result().marked, true);
  s.now += 40 * kLtrMs;
  auto since_mark = s.ltr.on_ack(0, 10, s.now);
  ASSERT_TRUE(since_mark);
  EXPECT_EQ(*since_mark, 40 * kLtrMs);
  EXPECT_EQ(s.slot(0).state, LtrSlotState::Acked);

  for (std::uint32_t f = 11; f < 18; ++f) EXPECT_FALSE(s.encode(f).mark) << f;
  const LtrPlan p = s.encode(18);
  EXPECT_TRUE(p.mark);
  EXPECT_EQ(p.mark_slot, 1);
  EXPECT_EQ(s.slot(1).state, LtrSlotState::Marked);
  EXPECT_EQ(s.slot(1).frame_id, 18u);
  EXPECT_EQ(s.ltr.stats().ltr_marks_total, 2u);
  EXPECT_EQ(s.ltr.stats().ltr_slots_acked, 1u);
  // The acknowledgement latency went into the histogram in microseconds.
  EXPECT_EQ(s.ltr.stats().ltr_ack_latency_ms.count, 1u);
  EXPECT_EQ(s.ltr.stats().ltr_ack_latency_ms.max, 40'000u);
}

TEST(Ltr, AcknowledgementsThatMatchNoMarkedSlotOnlyCountAsStale) {
  struct Case {
    std::uint8_t slot;
    std::uint32_t frame;
    const char* what;
  };
  const Case cases[] = {
      {2, 10, "slot out of range"}, {1, 10, "empty slot"}, {0, 11, "wrong frame"}};
  for (const auto& c : cases) {
    Stage s;
    s.encode(10, true);
    const auto before = s.ltr.core().slots;
    EXPECT_FALSE(s.ltr.on_ack(c.slot, c.frame, s.now)) << c.what;
    EXPECT_EQ(s.ltr.stats().ltr_ack_stale_total, 1u) << c.what;
    EXPECT_EQ(s.ltr.stats().encode_ltr_ack_total, 0u) << c.what;
    EXPECT_EQ(s.ltr.core().slots, before) << c.what;
  }
  Stage acked;
  acked.idr_acked(10);
  EXPECT_FALSE(acked.ltr.on_ack(0, 10, acked.now)) << "an Acked slot is not Marked";
  EXPECT_EQ(acked.ltr.stats().ltr_ack_stale_total, 1u);
}

TEST(Ltr, AnUnacknowledgedMarkIsReusedOnlyAfterThreeRoundTripsOrAtLeast300Ms) {
  struct Case {
    std::uint64_t rtt_ms;
    std::uint64_t after_ms;
    bool reused;
  };
  const Case cases[] = {{50, 299, false}, {50, 300, true}, {200, 599, false}, {200, 600, true}};
  for (const auto& c : cases) {
    Stage s;
    s.ltr.set_rtt_ns(c.rtt_ms * kLtrMs);
    s.encode(0, true);  // slot 0 Marked, never acknowledged
    for (std::uint32_t f = 1; f < 8; ++f) s.encode(f);
    s.now += c.after_ms * kLtrMs;
    const LtrPlan p = s.encode(8);
    EXPECT_EQ(p.mark, c.reused) << c.rtt_ms << " ms rtt, " << c.after_ms << " ms";
    if (c.reused) {
      EXPECT_EQ(p.mark_slot, 0);
      EXPECT_EQ(s.slot(0).frame_id, 8u);
      EXPECT_EQ(s.ltr.stats().encode_ltr_miss_total, 1u);
    }
  }
}

TEST(Ltr, MarkTheEncoderDidNotCarryOutMovesToTheNextEligibleFrame) {
  Stage s;
  s.idr_acked(0);
  for (std::uint32_t f = 1; f < 8; ++f) s.encode(f);
  const LtrPlan p = s.ltr.plan_frame(8, false, false, s.now);
  ASSERT_TRUE(p.mark);
  const auto r = s.ltr.on_encoded(8, false, false, 255, s.now);
  EXPECT_FALSE(r.marked);
  EXPECT_EQ(s.slot(1).state, LtrSlotState::Empty);
  EXPECT_EQ(s.ltr.stats().ltr_marks_total, 1u);  // the IDR's only
  // The dropped slot leaves the mark counter at 4, so the very next frame is eligible.
  const LtrPlan next = s.encode(9);
  EXPECT_TRUE(next.mark);
  EXPECT_EQ(next.mark_slot, 1);
}

TEST(Ltr, IdrTheEncoderDidNotStoreInSlotZeroLeavesTheSlotEmpty) {
  Stage s;
  log_testing::LogCapture log("zv_host::agent::ltr=warn");
  s.ltr.plan_frame(5, true, false, s.now);
  const auto r = s.ltr.on_encoded(5, true, false, 255, s.now);
  EXPECT_FALSE(r.marked);
  EXPECT_EQ(s.slot(0).state, LtrSlotState::Empty);
  EXPECT_EQ(s.ltr.stats().ltr_marks_total, 0u);
  EXPECT_EQ(log.count("LTR: энкодер не пометил IDR в слот 0"), 1u);
}

TEST(Ltr, RecoveryWithoutAcknowledgedSlotForcesAnIdrAndAbsorbsTheRest) {
  Stage s;
  s.encode(0, true);  // never acknowledged
  for (std::uint32_t f = 1; f < 20; ++f) s.encode(f);
  s.now += 1000 * kLtrMs;  // long after the IDR
  EXPECT_EQ(s.ltr.request_recovery(15, 14, 1, s.now), LtrVerdict::NeedIdr);
  EXPECT_TRUE(s.ltr.idr_forced());
  EXPECT_EQ(s.ltr.request_recovery(16, 14, 2, s.now), LtrVerdict::Absorbed);
  EXPECT_EQ(s.ltr.feedback(100 * kLtrMs, s.now), LtrVerdict::Absorbed);
  EXPECT_EQ(s.ltr.on_loss(17), LtrVerdict::Absorbed);
  EXPECT_EQ(s.ltr.on_resume(), LtrVerdict::Absorbed);
  s.encode(20, true);
  EXPECT_FALSE(s.ltr.idr_forced());
  s.now += 1000 * kLtrMs;
  EXPECT_EQ(s.ltr.request_recovery(19, 18, 1, s.now), LtrVerdict::Duplicate)
      << "the IDR in flight repairs frames before it";
  EXPECT_EQ(s.ltr.request_recovery(21, 20, 1, s.now), LtrVerdict::NeedIdr)
      << "a loss after the IDR, still without an acknowledged slot";
}

TEST(Ltr, GapBeyondTheEncodersLimitNeedsAnIdr) {
  struct Case {
    std::uint32_t last_frame;
    std::uint32_t last_good;
    LtrVerdict verdict;
  };
  // With a limit of 7 the reference may span 8 frames from the next one.
  const Case cases[] = {
      {100, 92, LtrVerdict::NeedIdrGap},
      {100, 93, LtrVerdict::Recover},
      {0xFFFFFFFFu, 0xFFFFFFF6u, LtrVerdict::NeedIdrGap},  // next frame wraps to 0
      {0xFFFFFFFFu, 0xFFFFFFF9u, LtrVerdict::Recover},
      {100, 101, LtrVerdict::NeedIdrGap},  // a "good" frame after the last one
  };
  for (const auto& c : cases) {
    Stage s;
    s.ltr.set_max_gap(7);
    s.idr_acked(c.last_frame - 40);
    for (std::uint32_t f = c.last_frame - 39; f != c.last_frame + 1; ++f) s.encode(f);
    s.now += 10'000 * kLtrMs;
    const auto v = s.ltr.request_recovery(c.last_frame, c.last_good, 1, s.now);
    EXPECT_EQ(v, c.verdict) << c.last_frame << " / " << c.last_good;
    EXPECT_EQ(s.ltr.idr_forced(), c.verdict == LtrVerdict::NeedIdrGap);
  }
}

TEST(Ltr, PendingRecoveryWhoseGapFailsAtPlanningBecomesAnIdr) {
  Stage s;
  s.ltr.set_max_gap(7);
  s.idr_acked(0);
  for (std::uint32_t f = 1; f <= 20; ++f) s.encode(f);
  // A refused frame starts a recovery with no gap test...
  EXPECT_EQ(s.ltr.on_loss(21), LtrVerdict::Recover);
  // ...which runs when the frame is planned: 22 - 20 is fine.
  LtrPlan p = s.ltr.plan_frame(22, false, false, s.now);
  EXPECT_EQ(p.use_ref, 1u);
  EXPECT_EQ(p.ref_frame, 0u);
  s.ltr.rollback();
  // Far from the last good frame the plan turns into an IDR.
  s.ltr.on_loss(21);
  log_testing::LogCapture log("zv_host::agent::ltr=info");
  p = s.ltr.plan_frame(40, false, false, s.now);
  EXPECT_TRUE(p.idr);
  EXPECT_TRUE(p.mark);
  EXPECT_EQ(p.mark_slot, 0);
  EXPECT_EQ(s.ltr.stats().idr_poc_gap_total, 1u);
  EXPECT_EQ(log.count("LTR: разрыв больше предела POC — IDR вместо восстановления"), 1u);
}

TEST(Ltr, RecoveryFrameRefersToTheNewestAcknowledgedSlot) {
  Stage s;
  s.ltr.set_rtt_ns(20 * kLtrMs);
  s.idr_acked(0);
  for (std::uint32_t f = 1; f <= 8; ++f) s.encode(f);  // frame 8 marked into slot 1
  ASSERT_TRUE(s.ltr.on_ack(1, 8, s.now));
  for (std::uint32_t f = 9; f <= 30; ++f) s.encode(f);

  EXPECT_EQ(s.ltr.request_recovery(25, 24, 1, s.now), LtrVerdict::Recover);
  EXPECT_TRUE(s.ltr.pending());
  EXPECT_EQ(s.ltr.request_recovery(26, 24, 2, s.now), LtrVerdict::Duplicate) << "pending";
  const LtrPlan p = s.encode(31);
  EXPECT_EQ(p.use_ref, 1u);
  EXPECT_EQ(p.ref_slot, 1);
  EXPECT_EQ(p.ref_frame, 8u);
  EXPECT_EQ(s.ltr.result().use_ref, 1u);
  ASSERT_TRUE(s.ltr.core().recovery);
  EXPECT_EQ(s.ltr.core().recovery->kind, LtrRecovery::Kind::Ltr);
  EXPECT_EQ(s.ltr.core().recovery->attempt, 2) << "raised by the duplicate while pending";
  EXPECT_EQ(s.ltr.stats().recovery_p_frames_total, 1u);

  // The same attempt again soon after: the repair is on its way.
  s.now += 10 * kLtrMs;
  EXPECT_EQ(s.ltr.request_recovery(25, 24, 2, s.now), LtrVerdict::Duplicate);
  // A later attempt once a round trip has passed is served again.
  s.now += 10 * kLtrMs;
  EXPECT_EQ(s.ltr.request_recovery(25, 24, 3, s.now), LtrVerdict::Recover);
}

TEST(Ltr, DuplicateRequestsAreLoggedOncePerNewLostFrame) {
  Stage s;
  s.idr_acked(0);
  for (std::uint32_t f = 1; f <= 30; ++f) s.encode(f);
  s.encode(31, true);  // an IDR is in flight
  log_testing::LogCapture log("zv_host::agent::ltr=info");
  for (std::uint32_t lost : {29u, 29u, 30u, 28u, 31u}) {
    s.now += 5 * kLtrMs;
    EXPECT_EQ(s.ltr.request_recovery(lost, 20, 1, s.now), LtrVerdict::Duplicate) << lost;
  }
  EXPECT_EQ(log.count("LTR: Duplicate — запрос не исполняется"), 3u);  // 29, 30, 31
}

TEST(Ltr, FeedbackSoonAfterARecoveryFrameIsADuplicate) {
  Stage s;
  s.idr_acked(0);
  for (std::uint32_t f = 1; f <= 20; ++f) s.encode(f);
  ASSERT_EQ(s.ltr.on_loss(18), LtrVerdict::Recover);
  s.encode(21);  // the recovery frame
  s.now += 20 * kLtrMs;
  EXPECT_EQ(s.ltr.feedback(500 * kLtrMs, s.now), LtrVerdict::Duplicate) << "rtt 0: limit 30 ms";
  s.now += 10 * kLtrMs;
  EXPECT_EQ(s.ltr.feedback(500 * kLtrMs, s.now), LtrVerdict::Recover);
  ASSERT_TRUE(s.ltr.pending());
  EXPECT_EQ(s.ltr.core().pending_lost, 22u);
  EXPECT_EQ(s.ltr.core().pending_good, 0u);
  EXPECT_EQ(s.ltr.core().pending_origin, 1);
}

TEST(Ltr, FeedbackDropsMarksMadeDuringTheOutage) {
  Stage s;
  s.idr_acked(0);
  for (std::uint32_t f = 1; f <= 7; ++f) s.encode(f);
  s.now += 1000 * kLtrMs;
  s.encode(8);  // marked into slot 1 during the outage
  ASSERT_EQ(s.slot(1).state, LtrSlotState::Marked);
  s.now += 100 * kLtrMs;
  EXPECT_EQ(s.ltr.feedback(200 * kLtrMs, s.now), LtrVerdict::Recover);
  EXPECT_EQ(s.slot(1).state, LtrSlotState::Empty);
  EXPECT_EQ(s.slot(0).state, LtrSlotState::Acked);
}

TEST(Ltr, ResumeWithoutReferenceNeedsAnIdr) {
  Stage s;
  s.encode(0, true);
  EXPECT_EQ(s.ltr.on_resume(), LtrVerdict::NeedIdr);
  EXPECT_EQ(s.slot(0).state, LtrSlotState::Empty) << "resume drops every Marked slot";
  Stage a;
  a.idr_acked(0);
  for (std::uint32_t f = 1; f <= 5; ++f) a.encode(f);
  EXPECT_EQ(a.ltr.on_resume(), LtrVerdict::Recover);
  EXPECT_EQ(a.ltr.core().pending_lost, 6u);
}

TEST(Ltr, RollbackUndoesAPlanWhoseFrameNeverCameOut) {
  Stage s;
  s.idr_acked(0);
  for (std::uint32_t f = 1; f <= 10; ++f) s.encode(f);
  ASSERT_EQ(s.ltr.on_loss(9), LtrVerdict::Recover);
  const auto before = s.ltr.stats();
  const LtrPlan p = s.ltr.plan_frame(11, false, false, s.now);
  EXPECT_EQ(p.use_ref, 1u);
  EXPECT_FALSE(s.ltr.pending());
  s.ltr.rollback();
  EXPECT_TRUE(s.ltr.pending());
  EXPECT_EQ(s.ltr.stats(), before);
  EXPECT_EQ(s.ltr.core().last_frame, 10u);
  EXPECT_EQ(s.ltr.plan(), LtrPlan{});
}

TEST(Ltr, RepeatsAreMarkedOnlyWhenNewerThanTheAcknowledgedFrame) {
  Stage s;
  s.idr_acked(0);
  // Repeats of the acknowledged frame itself are not planned at all.
  EXPECT_FALSE(s.encode(1, false, true).planned);
  for (std::uint32_t f = 1; f <= 8; ++f) s.encode(f);  // 8 marked into slot 1
  ASSERT_TRUE(s.ltr.on_ack(1, 8, s.now));
  EXPECT_FALSE(s.encode(9, false, true).planned) << "last frame 8 is the acknowledged one";
  for (std::uint32_t f = 9; f <= 11; ++f) EXPECT_FALSE(s.encode(f).mark) << f;
  const LtrPlan p = s.encode(12, false, true);
  EXPECT_TRUE(p.planned);
  EXPECT_EQ(p.use_ref, 0u);
  EXPECT_TRUE(p.mark);
  EXPECT_EQ(p.mark_slot, 0) << "the slot that does not hold the newest acknowledged frame";
}

TEST(Ltr, ResetKeepsTheTotalsAndTheGapLimit) {
  Stage s;
  s.ltr.set_max_gap(7);
  s.idr_acked(0);
  for (std::uint32_t f = 1; f <= 10; ++f) s.encode(f);
  const auto totals = s.ltr.stats();
  s.ltr.reset();
  const auto after = s.ltr.stats();
  EXPECT_EQ(after.ltr_marks_total, totals.ltr_marks_total);
  EXPECT_EQ(after.encode_ltr_ack_total, totals.encode_ltr_ack_total);
  EXPECT_EQ(after.ltr_ack_latency_ms.count, totals.ltr_ack_latency_ms.count);
  EXPECT_EQ(after.ltr_slots_acked, 0u);
  EXPECT_EQ(s.ltr.core().max_gap, 7u);
  EXPECT_FALSE(s.ltr.core().last_frame);
}

TEST(Ltr, GatesOffAnswerNothingAndChangeNothing) {
  for (int gate = 0; gate < 2; ++gate) {
    Stage s;
    s.idr_acked(0);
    if (gate == 0)
      s.ltr.ltr_slots = 0;
    else
      s.ltr.ltr_enabled = false;
    const auto core = s.ltr.core().slots;
    EXPECT_EQ(s.ltr.plan_frame(1, false, false, s.now), LtrPlan{});
    EXPECT_EQ(s.ltr.on_encoded(1, true, true, 0, s.now), LtrEncodeResult{});
    EXPECT_FALSE(s.ltr.request_recovery(1, 0, 1, s.now));
    EXPECT_FALSE(s.ltr.feedback(kLtrMs, s.now));
    EXPECT_FALSE(s.ltr.on_resume());
    EXPECT_FALSE(s.ltr.on_loss(1));
    EXPECT_FALSE(s.ltr.on_ack(0, 0, s.now));
    s.ltr.invalidate(0, 0);
    EXPECT_EQ(s.ltr.core().slots, core);
  }
}

TEST(Ltr, VerdictTexts) {
  EXPECT_EQ(verdict_text(std::nullopt), "None");
  EXPECT_EQ(verdict_text(LtrVerdict::NeedIdrGap), "Some(NeedIdrGap)");
  EXPECT_EQ(verdict_byte(std::nullopt), 255);
  EXPECT_EQ(verdict_byte(LtrVerdict::Absorbed), 2);
}

}  // namespace
}  // namespace zv::host::agent
