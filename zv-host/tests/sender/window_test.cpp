// The pacing loop's two-second window on explicit times: its arithmetic, the timer, and the
// records in their order with their fields, checked from a captured log.
#include "service/video/window.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sender_rig.hpp"

namespace zv::host::service {
namespace {

using testing::kMs;
using testing::LogCapture;
using testing::LoopRig;
using testing::make_frame;
using testing::TakingWriter;

using AgeP = std::pair<std::uint64_t, std::uint64_t>;

TEST(WindowArithmetic, PercentilesTargetsAndRatios) {
  std::vector<std::uint32_t> one{70};
  // A single sample is its own 99th percentile and its own maximum, while no samples at all read
  // as a pair of zeros.
  EXPECT_EQ(iteration_p99_max(one), std::make_pair(70u, 70u));
  std::vector<std::uint32_t> none;
  EXPECT_EQ(iteration_p99_max(none), std::make_pair(0u, 0u));
  std::vector<std::uint32_t> many;
  // The values go in from 200 down to 1, so the result cannot lean on the samples arriving sorted.
  // The 99th percentile of 200 samples is the 198th smallest, which is 198 here, beside a maximum
  // of 200.
  for (std::uint32_t i = 200; i > 0; --i) many.push_back(i);
  EXPECT_EQ(iteration_p99_max(many), std::make_pair(198u, 200u));

  // Ten samples in the first bucket with a largest age of 20 µs read 20, not 50.
  std::vector<std::uint32_t> buckets(2000, 0);
  buckets[0] = 10;
  EXPECT_EQ(cursor_age_p50_p95(buckets, 10, 20), AgeP(20, 20));
  buckets[0] = 5;
  // A bucket reads as its upper edge, at 50 µs a bucket: bucket 0 gives 50 and bucket 3 gives 200.
  // With five samples in each, the fifth of ten is still in bucket 0 and gives the median, while
  // the 95 % point falls in bucket 3. The largest age of 900 lies above both edges, so it caps
  // neither.
  buckets[3] = 5;
  EXPECT_EQ(cursor_age_p50_p95(buckets, 10, 900), AgeP(50, 200));
  // The count passed in decides: with 0 the answer is zeros, although the buckets still hold ten
  // samples and the largest age is 900.
  EXPECT_EQ(cursor_age_p50_p95(buckets, 0, 900), AgeP(0, 0));

  TargetAccounting t;
  EXPECT_EQ(t.average_bps(), 0u);
  // A target holds from its step until the next one. 8'000'000 for the first second and 4'000'000
  // for the second average to 6'000'000; the target of the last step has had no time yet and
  // carries no weight. One of the two seconds counts as silent.
  t.step(0, 8'000'000, false);
  t.step(1'000'000'000, 4'000'000, true);
  t.step(2'000'000'000, 4'000'000, false);
  EXPECT_EQ(t.average_bps(), 6'000'000u);
  EXPECT_EQ(t.silent_ns, 1'000'000'000u);
  t.restart();
  EXPECT_EQ(t.average_bps(), 4'000'000u);  // no time yet: the last target

  // A zero denominator gives "0.00" instead of a division by zero. Other ratios are rounded to two
  // places, so 2/3 reads 0.67 and not 0.66.
  EXPECT_EQ(ratio_text(1, 0), "0.00");
  EXPECT_EQ(ratio_text(2, 3), "0.67");
  // A counter that went backwards (a new path or connection) is no activity, not 2^64.
  EXPECT_EQ(delta_since(5, 9), 0u);
  EXPECT_EQ(delta_since(9, 5), 4u);
}

// The position of each field in the line, which must grow.
void expect_field_order(const std::string& line, const std::vector<std::string>& fields) {
  std::size_t at = 0;
  for (const auto& f : fields) {
    // The leading space and the "=" make the whole key match: without the space, "estimate_bps"
    // could be found inside a longer key that ends the same way. Fields not in the list may stand
    // between the listed ones. A failed ASSERT leaves just this helper, and the calling test goes
    // on.
    const auto p = line.find(" " + f + "=", at);
    ASSERT_NE(p, std::string::npos) << f << " missing or out of order in " << line;
    // Moving one past the match keeps the next search from finding the same field again, while the
    // space before the following field is still ahead.
    at = p + 1;
  }
}

// Reduces the log to its window markers in the order they were logged, so one comparison covers
// presence, order and repetition. The LTR and scavenger records are not among the markers; the
// test that needs them collects its own list.
std::vector<std::string> window_messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines)
    for (const char* m : {"энкодер: цель и выход за окно 2 с", "CC: окно 2 с",
                          "поток пейсинга: окно 2 с", "FEC: окно 2 с"})
      if (l.find(m) != std::string::npos) out.emplace_back(m);
  return out;
}

// With the diagnostic video delay the pacing record has the delayed line's length, in its
// place before the repair-request counters.
TEST(TwoSecondWindow, TheDelayedVideoLineHasItsLengthInThePacingRecord) {
  LogCapture log("zv_host::service::video=info");
  LoopRig rig(10'000'000);
  rig.setup.video_extra_delay_ms = 40;
  rig.start();
  // Window times are counted from the clock as start() left it, so this moment is kept and later
  // times are set relative to it.
  const std::uint64_t began = rig.t;
  rig.feed(make_frame(0, {3000}, true));
  // One jump and a single tick are enough: the window closes by the time a tick sees, not by the
  // number of ticks.
  rig.t = began + 2000 * kMs;
  rig.tick();
  const auto pacing = log.with("поток пейсинга: окно 2 с");
  ASSERT_EQ(pacing.size(), 1u) << log.all();
  expect_field_order(pacing[0], {"udp_send_last_error", "video_delay_queue", "nack_dg_received"});
}

TEST(TwoSecondWindow, ClosesAtTwoSecondsWithItsRecordsInOrder) {
  LogCapture log("zv_host::service::video=info");
  LoopRig rig(10'000'000);
  rig.setup.encoder_fps = 60;
  rig.setup.agent_progress = [] { return AgentProgress{.frames = 120, .keepalives = 4}; };
  // Four different values, so that a mix-up between counters would show. The record uses other
  // names for them: accepted becomes nack_dg_received, duplicates nack_dg_duplicate, flagged
  // nack_dg_copy_first and ignored nack_dg_refused.
  auto repairs = std::make_shared<RepairRequestCounters>();
  repairs->repairs_accepted = 7;
  repairs->repair_duplicates = 2;
  repairs->repairs_flagged = 1;
  repairs->repair_datagrams_ignored = 3;
  rig.setup.repair_requests = repairs;
  rig.start();
  {
    transport::cc::EstimatorSnapshot snap;
    snap.estimate_bps = 9'000'000;
    snap.rtt = std::chrono::milliseconds(12);
    snap.feedback = 3;
    auto& s = rig.setup.cc->state();
    // The snapshot is shared state, so it is replaced under its mutex. The enclosing block
    // releases the lock before the first frame is fed; a reader on this same thread would
    // otherwise wait for itself.
    std::lock_guard lock(s.snapshot_mu);
    s.snapshot = snap;
  }
  const std::uint64_t began = rig.t;
  for (std::uint32_t f = 0; f < 4; ++f) rig.feed(make_frame(f, {3000, 3000}, f == 0));
  // Ticks every millisecond up to 1999 ms, to show that no window record comes early, however
  // often the loop turns.
  while (rig.t < began + 1999 * kMs) {
    rig.t += kMs;
    rig.tick();
  }
  EXPECT_TRUE(window_messages(log).empty()) << log.all();
  // The time is set outright rather than advanced, so the tick lands exactly on the two-second
  // boundary wherever the loop above stopped.
  rig.t = began + 2000 * kMs;
  rig.tick();
  ASSERT_EQ(window_messages(log),
            (std::vector<std::string>{"энкодер: цель и выход за окно 2 с", "CC: окно 2 с",
                                      "поток пейсинга: окно 2 с", "FEC: окно 2 с"}))
      << log.all();

  const auto encoder = log.with("энкодер: цель и выход").at(0);
  expect_field_order(encoder, {"estimate_bps", "encoder_target_bps", "encoder_target_end_bps",
                               "encoder_out_bps", "encoder_out_bytes", "out_vs_target", "silent_ms",
                               "frames_new", "frames_keepalive", "bits_per_frame",
                               "frame_budget_bits", "encoder_fps", "bits_vs_budget", "window_ms"});
  // The expected values follow from the inputs. Four frames of two 3000-byte parts make 24000
  // bytes; over the 120 frames the agent reports that is 24000 * 8 / 120 = 1600 bits a frame. The
  // estimate of 9'000'000 is the target, and at 60 fps the budget is 150000 bits. The space
  // closing each pattern ends the number, so 24000 does not match 240001.
  EXPECT_NE(encoder.find("encoder_out_bytes=24000 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("frames_new=120 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("bits_per_frame=1600 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("encoder_target_bps=9000000 "), std::string::npos) << encoder;
  EXPECT_NE(encoder.find("frame_budget_bits=150000 "), std::string::npos) << encoder;

  const auto cc = log.with("CC: окно 2 с").at(0);
  expect_field_order(cc, {"estimate_bps", "recv_rate_bps", "rtt_us", "usage", "action", "loss",
                          "feedback", "jitter_stall_age_ms", "drain_verified"});
  EXPECT_NE(cc.find("rtt_us=12000 "), std::string::npos) << cc;
  // The snapshot was given no stall, and the record then says -1, which cannot be taken for an age
  // of 0 ms.
  EXPECT_NE(cc.find("jitter_stall_age_ms=-1 "), std::string::npos) << cc;

  const auto pacing = log.with("поток пейсинга: окно 2 с").at(0);
  expect_field_order(
      pacing, {"phase", "estimate_bps", "queue_cap_ms", "frames_sent", "agent_frames", "iterations",
               "iter_p99_us", "video_datagrams", "quic_stats", "retx_sent", "current_mtu",
               "link_payload_max", "cursor_sent", "cursor_age_max_us"});
  EXPECT_NE(pacing.find("phase=\"-\""), std::string::npos) << pacing;
  // This counts the four frames fed to the loop, unlike frames_new in the encoder record, which
  // comes from the agent's progress and reads 120.
  EXPECT_NE(pacing.find("frames_sent=4 "), std::string::npos) << pacing;
  // The viewer's repair requests as the control side counted them, then the reserve's
  // counters; no delayed-video line, so no length of it.
  expect_field_order(pacing, {"link_payload_max", "udp_send_last_error", "nack_dg_received",
                              "nack_dg_duplicate", "nack_dg_copy_first", "nack_dg_refused",
                              "pace_rate_bps", "pace_headroom_trips", "pace_headroom_unattributed",
                              "pace_headroom_refuted", "pace_headroom_ms_total", "cursor_sent"});
  for (const char* f : {"nack_dg_received=7 ", "nack_dg_duplicate=2 ", "nack_dg_copy_first=1 ",
                        "nack_dg_refused=3 "})
    EXPECT_NE(pacing.find(f), std::string::npos) << f << " in " << pacing;
  EXPECT_EQ(pacing.find("video_delay_queue"), std::string::npos) << pacing;

  const auto fec = log.with("FEC: окно 2 с").at(0);
  expect_field_order(fec, {"fec_on", "fec_p", "fec_r_last", "blocks", "parity", "parity_bytes",
                           "overhead_on_protected", "skipped", "encode_us_max", "window_ms"});

  // The next window is counted from this one: nothing new before 2 s have passed again, and
  // its deltas start from the baselines just taken.
  log.clear();
  rig.t += 1999 * kMs;
  rig.tick();
  EXPECT_TRUE(window_messages(log).empty());
  rig.t += kMs;
  rig.tick();
  const auto second = log.with("энкодер: цель и выход").at(0);
  EXPECT_NE(second.find("encoder_out_bytes=0 "), std::string::npos) << second;
  // The agent still reports a running total of 120, so the difference from the last window is 0.
  // The per-frame figures then have no frames to divide by, and the ratio must still print as
  // "0.00".
  EXPECT_NE(second.find("frames_new=0 "), std::string::npos) << second;
  EXPECT_NE(second.find("bits_vs_budget=\"0.00\""), std::string::npos) << second;
}

TEST(TwoSecondWindow, TheLtrRecordsReadTheAgentLinkEachWindow) {
  LogCapture log("zv_host::service::video=info");
  LoopRig rig(10'000'000);
  rig.setup.ltr = std::make_shared<LtrRecordCell>();
  std::atomic<int> reads{0};
  rig.setup.ltr->source = [&reads] {
    ++reads;
    // The values fall from field to field, so a swapped pair would show in the text. 12'345 is in
    // microseconds and prints as 12.3 ms. The last three numbers are the forced IDR counts for
    // no_ltr, refused and unrecoverable, in that order.
    return LtrReading{LtrWindowStats{9, 8, 7, 6, 5, 1, 12'345, 3}, 4, 3, 2};
  };
  rig.start();
  rig.run_for(2000);
  // Two LTR records come out of this window, yet the source is read once: they share one reading,
  // and ticks between window ends do not call it.
  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(log.count("LTR: окно 2 с | ltr_marks_total=9 encode_ltr_ack_total=8 "
                      "ltr_ack_stale_total=7 encode_ltr_miss_total=6 recovery_p_frames_total=5 "
                      "ltr_slots_acked=1 ltr_ack_latency_ms=12.3"),
            1u)
      << log.all();
  EXPECT_EQ(
      log.count("LTR: окно 2 с | idr_forced_total{reason=no_ltr}=4 "
                "idr_forced_total{reason=refused}=3 "
                "idr_forced_total{reason=unrecoverable}=2 idr_forced_total{reason=initial}=0 "),
      1u)
      << log.all();
}

TEST(TwoSecondWindow, LtrScavengerRecordsAndTheCongestionHistory) {
  LogCapture log("zv_host::service::video=info");
  LoopRig rig(10'000'000);
  rig.setup.ltr = std::make_shared<LtrRecordCell>();
  {
    // No source is set in this cell, so the records take the numbers stored in it, which are
    // written under its mutex.
    std::lock_guard lock(rig.setup.ltr->mu);
    rig.setup.ltr->stats = LtrWindowStats{1, 2, 3, 4, 5, 2, 0, 0};
    rig.setup.ltr->idr_no_ltr = 6;
    rig.setup.ltr->idr_refused = 7;
    rig.setup.ltr->idr_unrecoverable = 8;
  }
  // The "initial" reason is counted in the loop's own counters and not in the LTR cell; this one
  // addition is the initial=1 expected below.
  rig.setup.counters->idr_forced_initial.add();
  rig.setup.files = std::make_shared<FileTransfer>();
  rig.start();
  {
    transport::cc::EstimatorSnapshot snap;
    snap.estimate_bps = 9'000'000;
    snap.trend_ms = 1.5;
    snap.loss = 0.25;
    snap.standing_queue = std::chrono::microseconds(700);
    snap.action = transport::cc::RateControlState::Hold;
    auto& s = rig.setup.cc->state();
    std::lock_guard lock(s.snapshot_mu);
    s.snapshot = snap;
  }
  auto writer = std::make_shared<TakingWriter>();
  begin_file_transfer(*rig.setup.files, 7, writer);
  // Queues 8 * 65'536 = 524'288 bytes before the clock moves, so that the window has bulk traffic
  // and a scavenger record is due.
  for (int i = 0; i < 8; ++i)
    push_file_data(*rig.setup.files, SharedBytes(std::vector<std::uint8_t>(65'536, 1)));
  rig.run_for(2000);

  // The two LTR records share their heading, so their markers include the first field to tell them
  // apart.
  std::vector<std::string> order;
  for (const auto& l : log.lines)
    for (const char* m : {"энкодер: цель и выход за окно 2 с", "CC: окно 2 с",
                          "LTR: окно 2 с | ltr_marks_total", "LTR: окно 2 с | idr_forced_total",
                          "поток пейсинга: окно 2 с", "scavenger: окно 2 с", "FEC: окно 2 с"})
      if (l.find(m) != std::string::npos) order.emplace_back(m);
  ASSERT_EQ(order, (std::vector<std::string>{
                       "энкодер: цель и выход за окно 2 с", "CC: окно 2 с",
                       "LTR: окно 2 с | ltr_marks_total", "LTR: окно 2 с | idr_forced_total",
                       "поток пейсинга: окно 2 с", "scavenger: окно 2 с", "FEC: окно 2 с"}))
      << log.all();

  // The last two stats are zero here, and the latency prints as "-" instead of 0.0.
  EXPECT_EQ(log.count("LTR: окно 2 с | ltr_marks_total=1 encode_ltr_ack_total=2 "
                      "ltr_ack_stale_total=3 encode_ltr_miss_total=4 recovery_p_frames_total=5 "
                      "ltr_slots_acked=2 ltr_ack_latency_ms=-"),
            1u)
      << log.all();
  EXPECT_EQ(log.count("LTR: окно 2 с | idr_forced_total{reason=no_ltr}=6 "
                      "idr_forced_total{reason=refused}=7 "
                      "idr_forced_total{reason=unrecoverable}=8 idr_forced_total{reason=initial}=1 "
                      "encode_p_frame_recovery_size_ratio=0.000 (выборок 0)"),
            1u)
      << log.all();

  const auto scav = log.with("scavenger: окно 2 с").at(0);
  expect_field_order(scav, {"rate_bps",
                            "files_scavenger_queue_ms",
                            "q_owd_us",
                            "q_rtt_us",
                            "q_src",
                            "q_src_ticks",
                            "q_rtt_long_us",
                            "rtt_quiet_us",
                            "ack_delay_max_us",
                            "rtt_jitter_us",
                            "rtt_idle_us",
                            "owd_noise_us",
                            "relay_budget_kbps",
                            "relay_policed",
                            "relay_line",
                            "relay_verdicts",
                            "relay_refuted",
                            "relay_budget_firm",
                            "relay_detector",
                            "relay_cap_kbps",
                            "video_peak_kbps",
                            "p7_flight_bytes",
                            "p7_flight_cap_bytes",
                            "p7_flight_ticks",
                            "p7_room_ticks",
                            "p7_deep_ticks",
                            "p7_active_ticks",
                            "fb_age_p50_us",
                            "fb_age_max_us",
                            "fb_gap_max_us",
                            "rtt_base_us",
                            "halvings",
                            "last_halve",
                            "pace_headroom_deferrals",
                            "slowdowns",
                            "writer_limited_ms",
                            "floor_ms",
                            "paused_ms",
                            "report_counted_ms",
                            "p6_bytes",
                            "p7_bytes",
                            "p7_mbps"});
  // No relay: its budget and cap are absent; the feedback never changed, so no ages.
  EXPECT_NE(scav.find("relay_budget_kbps=-1 "), std::string::npos) << scav;
  EXPECT_NE(scav.find("relay_cap_kbps=-1 "), std::string::npos) << scav;
  EXPECT_NE(scav.find("relay_budget_firm=false "), std::string::npos) << scav;
  EXPECT_NE(scav.find("fb_age_p50_us=-1 "), std::string::npos) << scav;
  EXPECT_NE(scav.find("p6_bytes=0 "), std::string::npos) << scav;
  const auto p7_at = scav.find(" p7_bytes=");
  // Must hold before the next line: npos + 10 would wrap round to 9 and read a number from the
  // wrong place.
  ASSERT_NE(p7_at, std::string::npos);
  // " p7_bytes=" is 10 characters long, so the number starts at p7_at + 10, and stoull stops at
  // the first character that is no digit. Any amount above zero will do, since how much leaves in
  // the window is up to the pacing.
  EXPECT_GT(std::stoull(scav.substr(p7_at + 10)), 0u) << scav;
  // Every turn of the window chose a source; without the feedback moving it is "rtt".
  EXPECT_NE(scav.find("q_src=\"rtt\""), std::string::npos) << scav;

  // One history entry per window with a snapshot.
  {
    auto& h = rig.setup.counters->congestion_history;
    // The lock covers the reads and ends with the block, before the loop runs again. The entry
    // holds integers in smaller units: a trend of 1.5 ms becomes 1500 µs and a loss of 0.25
    // becomes 250'000 ppm, while the Hold action becomes a flag.
    std::lock_guard lock(h.mu);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].trend_us, 1500);
    EXPECT_EQ(h.entries[0].standing_queue_us, 700u);
    EXPECT_EQ(h.entries[0].estimate_bps, 9'000'000u);
    EXPECT_EQ(h.entries[0].loss_ppm, 250'000u);
    EXPECT_TRUE(h.entries[0].hold);
  }

  // The transfer ends: a window without bulk traffic or halvings logs no scavenger record.
  end_file_transfer(*rig.setup.files);
  rig.run_for(2000);  // what was queued leaves in this window
  log.clear();
  rig.run_for(2000);
  EXPECT_EQ(log.count("scavenger: окно 2 с"), 0u) << log.all();
  // Shows that a window did close in this stretch, so the missing scavenger record means it was
  // left out and not that nothing was logged yet.
  EXPECT_EQ(log.count("CC: окно 2 с"), 1u);
}

}  // namespace
}  // namespace zv::host::service
