// The AVC444 aux-pause controller stepped every 100 ms on explicit times.
#include <gtest/gtest.h>

#include "service/aux_pause.hpp"

namespace zv::host::service {
namespace {

constexpr std::uint64_t kAuxPauseMs = 1'000'000;
constexpr std::uint64_t kS = 1'000 * kAuxPauseMs;
using Reason = AuxPauseTransition::Reason;

// A 1080p60 AVC444 session with the default threshold.
struct AuxRig {
  AuxPauseShared shared;
  AuxPauseState state;
  std::uint64_t now = 1'000 * kS;
  std::vector<AuxPauseTransition> decisions;
  std::vector<std::uint64_t> decided_at;

  AuxRig() { publish(); }
  void publish() {
    shared.pixel_rate = 1920ull * 1080 * 60;
    shared.enabled = 1;
    shared.loss_baseline = shared.aux_chain_losses.load();
    shared.generation.fetch_add(1);
  }
  // Steps for `ms` at `estimate`, reporting every command to the agent as sent.
  void run(std::uint64_t ms, std::uint32_t estimate) {
    for (std::uint64_t t = 0; t < ms; t += 100) {
      if (auto c = aux_pause_step(state, shared, now, estimate)) {
        state.reported_paused = c->paused ? 1 : 0;
        if (c->decision) {
          decisions.push_back(*c->decision);
          decided_at.push_back(now);
        }
      }
      now += 100 * kAuxPauseMs;
    }
  }
  bool paused() const { return state.controller.paused(); }
};

TEST(AuxPause, TheEstimatePausesBelowTheThresholdAndResumesAtTwiceIt) {
  AuxRig rig;
  rig.run(100, 5'000'000);
  EXPECT_EQ(rig.state.controller.threshold_bps(), 1'866'239u);
  rig.run(2'900, 1'866'238);  // 2.9 s below
  EXPECT_FALSE(rig.paused());
  rig.run(200, 1'866'238);
  ASSERT_TRUE(rig.paused());
  ASSERT_EQ(rig.decisions.size(), 1u);
  EXPECT_EQ(rig.decisions[0].reason, Reason::Estimate);
  EXPECT_EQ(rig.shared.published_paused.load(), 1);

  rig.run(20'000, 3'732'477);  // just below twice the threshold: never
  EXPECT_TRUE(rig.paused());
  EXPECT_GT(rig.shared.paused_us.load(), 19'000'000u);
  rig.run(9'900, 3'732'478);
  EXPECT_TRUE(rig.paused());
  rig.run(200, 3'732'478);
  EXPECT_FALSE(rig.paused());
  ASSERT_EQ(rig.decisions.size(), 2u);
  EXPECT_EQ(rig.decisions[1].reason, Reason::Recovered);
  EXPECT_EQ(rig.shared.transitions.load(), 2u);
}

TEST(AuxPause, ThreeChainLossesWithinTenSecondsPauseAtOnce) {
  AuxRig rig;
  rig.shared.aux_chain_losses += 2;
  rig.run(9'000, 50'000'000);
  EXPECT_FALSE(rig.paused());  // two are not enough
  rig.shared.aux_chain_losses += 1;
  rig.run(100, 50'000'000);
  ASSERT_TRUE(rig.paused());
  EXPECT_EQ(rig.decisions.back().reason, Reason::AuxLoss);

  // A loss while paused starts the resume timing again.
  rig.run(9'000, 50'000'000);
  rig.shared.aux_chain_losses += 1;
  rig.run(9'500, 50'000'000);
  EXPECT_TRUE(rig.paused());
  rig.run(600, 50'000'000);
  EXPECT_FALSE(rig.paused());
}

TEST(AuxPause, QuickPausesDoubleTheHoldUpTo120sAndItReturnsTo10s) {
  AuxRig rig;
  std::vector<std::uint64_t> holds;
  for (int i = 0; i < 6; ++i) {
    rig.shared.aux_chain_losses += 3;  // pause now
    rig.run(100, 50'000'000);
    ASSERT_TRUE(rig.paused());
    holds.push_back(rig.state.controller.hold_ns() / kS);
    rig.run(rig.state.controller.hold_ns() / kAuxPauseMs + 200, 50'000'000);  // resume
    ASSERT_FALSE(rig.paused());
  }
  EXPECT_EQ(holds, (std::vector<std::uint64_t>{10, 20, 40, 80, 120, 120}));
  rig.run(300'000, 50'000'000);  // five quiet minutes
  rig.shared.aux_chain_losses += 3;
  rig.run(100, 50'000'000);
  EXPECT_EQ(rig.state.controller.hold_ns(), 10 * kS);
}

TEST(AuxPause, APublicationResetsWithoutACommandAndDisabledDoesNothing) {
  AuxRig rig;
  rig.shared.aux_chain_losses += 3;
  rig.run(100, 50'000'000);
  ASSERT_TRUE(rig.paused());
  rig.publish();
  EXPECT_FALSE(aux_pause_step(rig.state, rig.shared, rig.now, 50'000'000));
  EXPECT_FALSE(rig.paused());
  EXPECT_EQ(rig.state.reported_paused, 0);
  EXPECT_EQ(rig.state.controller.hold_ns(), 10 * kS);

  rig.shared.enabled = 0;
  rig.shared.generation.fetch_add(1);
  rig.shared.aux_chain_losses += 3;
  rig.run(5'000, 100);
  EXPECT_FALSE(rig.paused());
  EXPECT_EQ(rig.decisions.size(), 1u);
}

TEST(AuxPause, ACommandThatWasNotSentComesBackWithoutADecision) {
  AuxRig rig;
  rig.shared.aux_chain_losses += 3;
  auto first = aux_pause_step(rig.state, rig.shared, rig.now, 50'000'000);
  ASSERT_TRUE(first && first->paused && first->decision);
  auto again = aux_pause_step(rig.state, rig.shared, rig.now + 100 * kAuxPauseMs, 50'000'000);
  ASSERT_TRUE(again && again->paused);
  EXPECT_FALSE(again->decision);
  // Within 100 ms of the last step nothing runs.
  EXPECT_FALSE(aux_pause_step(rig.state, rig.shared, rig.now + 150 * kAuxPauseMs, 50'000'000));
}

}  // namespace
}  // namespace zv::host::service
