// The aux-pause step of the pacing loop and its two-second record, turned by hand: a low
// estimate pauses the aux stream once, the agent is told (again after a refused send, without
// a second log line), the flag is published, and the window reports the paused share.
#include <gtest/gtest.h>

#include <variant>

#include "log_capture.hpp"
#include "sender_rig.hpp"

namespace zv::host::service {
namespace {

using testing::kMs;
using testing::LoopRig;

std::size_t aux_commands(LoopRig& rig, bool paused) {
  std::size_t n = 0;
  for (const auto& c : rig.commands())
    if (const auto* a = std::get_if<proto::agent_cmd::SetAuxPaused>(&c); a && a->paused == paused)
      ++n;
  return n;
}

TEST(AuxPauseInTheLoop, ALowEstimatePausesTheAuxStreamAndTheWindowReportsIt) {
  testing::LogCapture log("zv_host::service::video=info");
  // 1 Mbit/s against a threshold of 1920 × 1080 × 60 × 0.015 ≈ 1.87 Mbit/s.
  LoopRig rig(1'000'000, 100);
  auto& aux = rig.setup.counters->aux;
  aux.pixel_rate = 1920ull * 1080 * 60;
  aux.enabled = 1;
  aux.generation = 1;
  // The agent's command channel is full at first: the pause goes out once there is room.
  rig.setup.agent_commands = std::make_shared<AgentCommandChannel>(1);
  ASSERT_TRUE(rig.setup.agent_commands->try_send(proto::agent_cmd::RequestIdr{}));
  rig.start();
  rig.run_for(3100);
  EXPECT_EQ(log.count("AVC444: пауза aux — кадры только main (LC_LUMA_ONLY)"), 1u) << log.all();
  const auto line = log.with("AVC444: пауза aux — кадры только main").at(0);
  EXPECT_NE(line.find("reason=\"estimate\""), std::string::npos) << line;
  EXPECT_NE(line.find("estimate_bps=1000000 "), std::string::npos) << line;
  EXPECT_EQ(rig.loop->aux_pause().reported_paused, 0);  // refused so far
  EXPECT_EQ(aux_commands(rig, true), 0u);               // only the RequestIdr was queued
  rig.run_for(150);
  EXPECT_EQ(aux_commands(rig, true), 1u);
  EXPECT_EQ(rig.loop->aux_pause().reported_paused, 1);
  EXPECT_EQ(rig.setup.counters->aux_paused.load(), 1);
  EXPECT_EQ(log.count("AVC444: пауза aux — кадры только main"), 1u);  // the repeat is silent

  // The window in which the pause began shows its share; the next one all of it.
  log.clear();
  rig.run_for(3000);
  const auto window = log.with("AVC444: пауза aux: окно 2 с");
  ASSERT_EQ(window.size(), 2u) << log.all();
  EXPECT_EQ(window[0].find("aux_paused_ratio=\"1.000\""), std::string::npos) << window[0];
  EXPECT_NE(window[1].find("aux_paused=true aux_paused_ratio=\"1.000\" aux_pause_transitions=1 "),
            std::string::npos)
      << window[1];
  // The record comes after the scavenger's place and before FEC's.
  const auto fec = log.all().find("FEC: окно 2 с");
  EXPECT_LT(log.all().find("AVC444: пауза aux: окно 2 с"), fec);
}

TEST(AuxPauseInTheLoop, ASessionWithoutAvc444LogsNoRecord) {
  testing::LogCapture log("zv_host::service::video=info");
  LoopRig rig(1'000'000, 100);
  rig.start();
  rig.run_for(4100);
  EXPECT_EQ(log.count("AVC444"), 0u) << log.all();
  EXPECT_EQ(aux_commands(rig, true), 0u);
}

}  // namespace
}  // namespace zv::host::service
