// The pacing loop adapting on explicit times: the encoder target follows the estimate, FEC
// follows the measured loss, the encoder gate follows the send queue, and a silent agent is
// reported.
#include <gtest/gtest.h>

#include <variant>

#include "log_capture.hpp"
#include "sender_rig.hpp"

namespace zv::host::service {
namespace {

using testing::kMs;
using testing::LogCapture;
using testing::LoopRig;
using testing::make_frame;

std::vector<std::uint32_t> targets(SenderEventChannel& events) {
  std::vector<std::uint32_t> out;
  while (auto e = events.try_recv()) out.push_back(e->value);
  return out;
}

std::vector<bool> gates(LoopRig& rig) {
  std::vector<bool> out;
  for (const auto& c : rig.commands())
    if (const auto* g = std::get_if<proto::agent_cmd::Gate>(&c)) out.push_back(g->closed);
  return out;
}

TEST(SenderAdaptation, TheEncoderTargetFollowsTheEstimateLessTheAudio) {
  LoopRig rig(10'000'000);
  rig.setup.events = std::make_shared<SenderEventChannel>(16);
  rig.setup.media->audio_control->mode_word = (128u << 16) | (10u << 8) | 1u;
  rig.start();
  rig.tick();
  EXPECT_EQ(targets(*rig.setup.events), std::vector<std::uint32_t>{8'840'000});
  EXPECT_EQ(rig.setup.media->encoder_target_bps.load(), 8'840'000u);
  EXPECT_EQ(rig.setup.counters->pace_rate_bps.get(), 10'000'000u);

  rig.controller->rate_bps = 10'400'000;  // 4 %: the encoder keeps its target
  rig.run_for(5);
  EXPECT_TRUE(targets(*rig.setup.events).empty());
  EXPECT_EQ(rig.loop->pacer().rate(), 10'400'000u);  // the pacer follows every change
  rig.controller->rate_bps = 10'600'000;
  rig.tick();
  EXPECT_EQ(targets(*rig.setup.events), std::vector<std::uint32_t>{9'380'000});
  rig.setup.media->audio_control->mode_word = 0;  // audio off: the reserve alone retargets
  rig.tick();
  EXPECT_EQ(targets(*rig.setup.events), std::vector<std::uint32_t>{9'540'000});
}

// Publishes a snapshot as the control stream does after each feedback.
void publish_loss(LoopRig& rig, std::uint64_t feedback, double pre, double windowed) {
  auto& s = rig.setup.cc->state();
  std::lock_guard lock(s.snapshot_mu);
  transport::cc::EstimatorSnapshot snap;
  snap.feedback = feedback;
  snap.loss_window_pre_repair = pre;
  snap.loss_window = windowed;
  s.snapshot = snap;
}

TEST(SenderAdaptation, FecFollowsTheSessionProfileAndTheLoss) {
  LoopRig rig;
  rig.setup.fec_active = true;  // until the profile is known, the set-up's values hold
  rig.start();
  rig.tick();
  EXPECT_TRUE(rig.loop->fec().fec_on);

  rig.setup.counters->fec_profile = 0;  // the profile has no FEC
  rig.tick();
  EXPECT_FALSE(rig.loop->fec_allowed());

  rig.setup.counters->fec_profile = 1;  // the switch decides: off at first
  std::uint64_t feedback = 0;
  for (int i = 0; i < 20; ++i) {
    publish_loss(rig, ++feedback, 0.05, 0.04);
    rig.run_for(100);
  }
  EXPECT_TRUE(rig.loop->fec_allowed());
  EXPECT_FALSE(rig.loop->fec().fec_on);  // 1.9 s of loss
  publish_loss(rig, ++feedback, 0.05, 0.04);
  rig.run_for(100);
  EXPECT_TRUE(rig.loop->fec().fec_on);
  EXPECT_DOUBLE_EQ(rig.loop->fec().fec_p, 0.05);
  EXPECT_EQ(rig.setup.counters->fec_toggles.get(), 1u);
}

TEST(SenderAdaptation, TheGateClosesWhileTheQueueIsFullAndOpensOnce) {
  // 2 Mbit/s with a 15 ms budget: the cap is 3750 bytes.
  LoopRig rig(2'000'000, 15);
  rig.setup.gate_control = true;
  rig.start();
  rig.tick();
  EXPECT_TRUE(gates(rig).empty());

  rig.feed(make_frame(1, {12'000}, true));
  EXPECT_EQ(gates(rig), std::vector<bool>{true});
  EXPECT_GT(rig.setup.counters->queue_us.get(), rig.setup.counters->queue_cap_us.get());
  EXPECT_EQ(rig.setup.status->values[PublishedStatus::kLastSliceMark].load(), 2u);
  rig.run_for(7);  // no repeat within 8 ms
  EXPECT_TRUE(gates(rig).empty());
  rig.run_for(1);
  EXPECT_EQ(gates(rig), std::vector<bool>{true});

  // Drained: one open, then nothing more.
  rig.run_for(100);
  auto sent = gates(rig);
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent.back());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), false), 1);
  EXPECT_FALSE(rig.loop->gate_closed());
  EXPECT_EQ(rig.loop->key_allowance_us(), 0u);

  // A hold keeps it closed with an empty queue.
  rig.setup.status->flag = 1;
  rig.tick();
  EXPECT_EQ(gates(rig), std::vector<bool>{true});
}

TEST(SenderAdaptation, ASilentAgentIsReportedAfterOneAndAHalfSeconds) {
  LogCapture log;
  LoopRig rig;
  AgentProgress progress{120, 3, 4, 5, 6};
  rig.setup.agent_progress = [&progress] { return progress; };
  rig.start();
  rig.tick();  // armed now
  rig.run_for(1'500);
  EXPECT_EQ(log.count("агент не кодирует"), 0u);
  rig.run_for(1);
  const auto warned = log.with("агент не кодирует");
  ASSERT_EQ(warned.size(), 1u) << log.all();
  for (const char* field :
       {"stalled_ms=1501", "agent_frames=120", "agent_keepalive=3", "agent_skipped_bp=4",
        "agent_dropped_fps=5", "agent_idr=6", "frames_sent=0", "gate_closed=false"})
    EXPECT_NE(warned[0].find(field), std::string::npos) << field << " in " << warned[0];
  progress.keepalives = 4;  // a keep-alive is progress
  rig.run_for(1'000);
  progress.keepalives = 5;
  rig.run_for(1'000);
  EXPECT_EQ(log.count("агент не кодирует"), 1u);
}

}  // namespace
}  // namespace zv::host::service
