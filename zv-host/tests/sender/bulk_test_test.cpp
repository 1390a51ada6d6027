// The diagnostic bulk test's cores on explicit times: the phases and their clock, the bulk
// record's figures with the saturation share, the stop texts; and the two-second records of
// the pacing loop with and without a bulk test.
#include "service/video/bulk_test.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "log_capture.hpp"
#include "sender_rig.hpp"

namespace zv::host::service {
namespace {

using testing::kMs;
using testing::LoopRig;
using testing::make_frame;
using testing::TakingWriter;
namespace pc = transport::pacer;

TEST(BulkTestPhases, FollowTheStartDelayTheLengthAndAnEarlyStop) {
  struct Case {
    std::uint64_t elapsed_ms, start_after_ms, duration_s;
    bool stopped;
    std::uint8_t phase;
  };
  const std::vector<Case> cases{
      {0, 1'000, 2, false, kPhaseBase},
      {999, 1'000, 2, false, kPhaseBase},
      {1'000, 1'000, 2, false, kPhaseBulk},
      {2'999, 1'000, 2, false, kPhaseBulk},
      {3'000, 1'000, 2, false, kPhaseAfter},
      {1'500, 1'000, 2, true, kPhaseAfter},
      {500, 1'000, 2, true, kPhaseBase},
      {0, 0, 5, false, kPhaseBulk},
      {UINT64_MAX - 1, 0, UINT64_MAX, false, kPhaseBulk},
      {UINT64_MAX - 1, UINT64_MAX - 1, 1, false, kPhaseBulk},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bulk_phase_at(c.elapsed_ms, c.start_after_ms, c.duration_s, c.stopped), c.phase)
        << c.elapsed_ms << " ms, start " << c.start_after_ms << ", " << c.duration_s << " s";
}

TEST(BulkTestPhases, TheClockStartsAtActivationAndOnlyMovesForward) {
  BulkTestState state;
  state.start_after_ms = 1'000;
  state.duration_s = 2;
  BulkPhaseClock clock(state);
  const std::uint64_t t0 = 50'000 * kMs;
  // Inactive: the clock has not started, nothing is written.
  EXPECT_FALSE(clock.step(t0, false, false));
  EXPECT_FALSE(clock.started());
  EXPECT_FALSE(clock.step(t0 + 200 * kMs, true, false));
  EXPECT_TRUE(clock.started());
  EXPECT_FALSE(clock.step(t0 + 1'100 * kMs, true, false));
  EXPECT_EQ(state.elapsed_ms->load(), 900u);
  const auto bulk = clock.step(t0 + 1'200 * kMs, true, false);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->from, kPhaseBase);
  EXPECT_EQ(bulk->to, kPhaseBulk);
  EXPECT_EQ(bulk->elapsed_ms, 1'000u);
  EXPECT_EQ(state.phase->load(), kPhaseBulk);
  // A clock that goes back leaves the phase where it is.
  EXPECT_FALSE(clock.step(t0, true, false));
  EXPECT_EQ(state.phase->load(), kPhaseBulk);
  // Stopped early: after, and it stays after.
  const auto after = clock.step(t0 + 1'600 * kMs, true, true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->to, kPhaseAfter);
  EXPECT_FALSE(clock.step(t0 + 1'800 * kMs, true, false));
  EXPECT_EQ(state.phase->load(), kPhaseAfter);

  // No start delay: the first active step goes to bulk at 0 s.
  BulkTestState now;
  now.duration_s = 1;
  BulkPhaseClock at_once(now);
  const auto first = at_once.step(t0, true, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to, kPhaseBulk);
  EXPECT_EQ(first->elapsed_ms, 0u);
}

TEST(BulkTestRecord, FiguresShareAndStopTexts) {
  struct Case {
    std::uint64_t video, p7, other, p7_packets;
    double window_s;
    double mbps, share;
    bool saturated;
  };
  const std::vector<Case> cases{
      // 2 s with 1.25 MB of filler and 3.75 MB of video: 5 Mbit/s, 25 %, saturated.
      {3'750'000, 1'250'000, 0, 1'000, 2.0, 5.0, 25.0, true},
      // Audio counts in the total: video at exactly half of it is saturated.
      {2'000'000, 1'000'000, 1'000'000, 800, 2.0, 4.0, 25.0, true},
      // Video below half of what went: not saturated.
      {1'000'000, 1'500'000, 0, 1'000, 2.0, 6.0, 60.0, false},
      // No P7 packets: never saturated.
      {3'000'000, 0, 0, 0, 2.0, 0.0, 0.0, false},
      // Nothing at all.
      {0, 0, 0, 0, 2.0, 0.0, 0.0, false},
      // A zero-length window counts as 1 ms.
      {1'000, 1'000, 0, 1, 0.0, 8.0, 50.0, true},
      // Video that doubles past u64 counts as saturated.
      {UINT64_MAX / 2 + 1, 10, 0, 1, 2.0, 0.0, 0.0, true},
  };
  for (const auto& c : cases) {
    std::array<std::uint64_t, 8> released{};
    released[pc::queue_of(pc::kVideo)] = c.video;
    released[pc::queue_of(pc::kFiles)] = c.p7;
    released[pc::queue_of(pc::kAudio)] = c.other;
    const auto f = bulk_window_figures(released, c.p7_packets, c.window_s);
    EXPECT_EQ(f.p7_bytes, c.p7);
    EXPECT_EQ(f.video_bytes, c.video);
    EXPECT_DOUBLE_EQ(f.p7_mbps, c.mbps) << c.p7;
    EXPECT_DOUBLE_EQ(f.p7_share_pct, c.share) << c.p7;
    EXPECT_EQ(f.video_saturated, c.saturated) << c.video << " " << c.p7;
  }

  // The share sums the saturated windows of the bulk phase only.
  BulkSaturationShare share;
  std::array<std::uint64_t, 8> w{};
  const std::size_t video = pc::queue_of(pc::kVideo), files = pc::queue_of(pc::kFiles);
  w[video] = 3'500'000;
  w[files] = 500'000;  // 12.5 %
  const auto saturated = bulk_window_figures(w, 10, 2.0);
  EXPECT_FALSE(share.add(saturated, kPhaseBase));
  EXPECT_FALSE(share.add(saturated, kPhaseAfter));
  EXPECT_EQ(share.add(saturated, kPhaseBulk), 125u);
  w[video] = 1'000'000;
  w[files] = 3'000'000;
  EXPECT_FALSE(share.add(bulk_window_figures(w, 10, 2.0), kPhaseBulk));  // not saturated
  w[video] = 3'000'000;
  w[files] = 1'000'000;  // 25 % now, 18.75 % over both
  EXPECT_EQ(share.add(bulk_window_figures(w, 10, 2.0), kPhaseBulk), 188u);
  EXPECT_DOUBLE_EQ(share_cell_pct(125), 12.5);
  EXPECT_DOUBLE_EQ(share_cell_pct(UINT32_MAX), -1.0);

  EXPECT_EQ(bulk_record_stop(0), "время");
  EXPECT_EQ(bulk_record_stop(1), "клиент сбросил");
  EXPECT_EQ(bulk_record_stop(2), "предел байт");
  EXPECT_EQ(bulk_record_stop(7), "время");
  EXPECT_EQ(bulk_stop_reason(0, true), "конец сессии");
  EXPECT_EQ(bulk_stop_reason(2, true), "предел байт");
  EXPECT_EQ(bulk_stop_reason(1, false), "клиент сбросил");
}

// 2.1 s of 60 frames a second of `frame_bytes`, turned in 1 ms steps.
void run_video(LoopRig& rig, std::uint64_t ms, std::size_t frame_bytes) {
  std::uint32_t frame = 0;
  for (std::uint64_t i = 0; i < ms; ++i) {
    rig.t += kMs;
    rig.link->epoch = static_cast<std::uint32_t>(rig.t / 1000);
    if (i * 60 / 1000 >= frame) {
      const std::uint32_t id = frame++;
      rig.feed(make_frame(id, {frame_bytes / 2, frame_bytes - frame_bytes / 2}, id == 0));
    } else {
      rig.tick();
    }
  }
}

TEST(BulkTestRecord, TheLoopWritesTheBulkRecordOnlyWithABulkTest) {
  {
    LogCapture log("zv_host::service::video=info");
    LoopRig rig(20'000'000, 100);
    rig.start();
    run_video(rig, 2'100, 20'000);
    EXPECT_EQ(log.count("bulk: окно 2 с"), 0u) << log.all();
    const auto pacing = log.with("поток пейсинга: окно 2 с");
    ASSERT_EQ(pacing.size(), 1u) << log.all();
    EXPECT_NE(pacing[0].find("phase=\"-\""), std::string::npos) << pacing[0];
  }

  LogCapture log("zv_host::service::video=info");
  LoopRig rig(20'000'000, 100);
  BulkTestState state;
  state.phase->store(kPhaseBulk);
  rig.setup.bulk_test = state;
  rig.setup.files = std::make_shared<FileTransfer>();
  rig.start();
  auto writer = std::make_shared<TakingWriter>();
  begin_file_transfer(*rig.setup.files, FileTransfer::kGenerator, writer,
                      SharedBytes(std::vector<std::uint8_t>(16'384, 0x5A)));
  run_video(rig, 2'100, 20'000);
  const auto pacing = log.with("поток пейсинга: окно 2 с");
  ASSERT_EQ(pacing.size(), 1u) << log.all();
  EXPECT_NE(pacing[0].find("phase=\"bulk\""), std::string::npos) << pacing[0];
  const auto bulk = log.with("bulk: окно 2 с");
  ASSERT_EQ(bulk.size(), 1u) << log.all();
  const std::string& line = bulk[0];
  // The fields in their order.
  std::size_t at = 0;
  for (const char* name :
       {"phase=", "p7_bytes=", "p7_packets=", "p7_mbps=", "video_bytes=", "p7_share_pct=",
        "video_saturated=", "p7_share_at_saturation_pct=", "p7_rescues=", "p7_queue_bytes=",
        "p7_queue_now=", "writer_backlog=", "topups_skipped=", "source=", "buffer_full=",
        "orphaned=", "total_bytes=", "stop=", "estimate_bps="}) {
    const auto found = line.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " in " << line;
    at = found;
  }
  EXPECT_NE(line.find("source=true"), std::string::npos) << line;
  EXPECT_NE(line.find("stop=\"время\""), std::string::npos) << line;
  EXPECT_GT(writer->bytes, 0u);
  EXPECT_EQ(rig.loop->p7_total_bytes(), writer->bytes);
  // 10 Mbit/s of video on 20 Mbit/s: the filler took what was left, and with the video above
  // half of what went the window counts for the share.
  if (line.find("video_saturated=true") != std::string::npos)
    EXPECT_NE(state.p7_share_permille->load(), UINT32_MAX);
  else
    EXPECT_EQ(state.p7_share_permille->load(), UINT32_MAX);
}

}  // namespace
}  // namespace zv::host::service
