// The task that hands the pacing thread's encoder targets to the agent, on a real run time
// with real channels: what the agent is told for each event, the viewer's ceiling, events that
// queued up meanwhile, and the end.
#include "service/session/encoder_targets.hpp"

#include <gtest/gtest.h>

#include "loopback.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using testing::Clock;

struct TargetsRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-targets-test", .workers = 2});
  runtime::TaskScope scope{runtime::make_strand(rt)};
  std::shared_ptr<SenderEventChannel> events = std::make_shared<SenderEventChannel>(8);
  std::shared_ptr<MediaInput> media = std::make_shared<MediaInput>();
  std::shared_ptr<std::atomic<std::uint32_t>> ceiling =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<AgentCommandChannel> agent;

  void start(std::size_t agent_capacity) {
    agent = std::make_shared<AgentCommandChannel>(agent_capacity);
    ASSERT_TRUE(scope.spawn(forward_encoder_targets(events, media, ceiling, agent)));
  }
  void TearDown() override {
    events->close();
    runtime::block_on(rt, scope.close());
  }
  // What the pacing thread does for a new target.
  void target(std::uint32_t bps) {
    media->encoder_target_bps.store(bps);
    ASSERT_TRUE(events->try_send(SenderEvent{SenderEvent::Kind::TargetBitrate, bps}));
  }
  // An event that carries no new target (as activation sends when the ceiling comes).
  void wake() { ASSERT_TRUE(events->try_send(SenderEvent{})); }
  // The next command the agent got, as text ("" when none came in time).
  std::string told() {
    auto c = agent->recv(Clock::now() + 10s);
    return c ? proto::to_string(*c) : std::string();
  }
};

// Where nothing must reach the agent, a later target does, and it must be the next command.
TEST_F(TargetsRig, EachNewTargetBecomesSetBitrateWithinTheCeiling) {
  start(16);
  wake();  // before the pacing thread stored a target: nothing to tell
  target(18'000'000);
  EXPECT_EQ(told(), "SetBitrate(18000000)");
  target(5'400'000);
  EXPECT_EQ(told(), "SetBitrate(5400000)");

  // The viewer's ceiling caps the targets above it; its coming re-applies the target.
  ceiling->store(4'500'000);
  wake();
  EXPECT_EQ(told(), "SetBitrate(4500000)");
  target(9'000'000);  // still capped: nothing new for the encoder
  target(3'000'000);
  EXPECT_EQ(told(), "SetBitrate(3000000)");
  wake();     // the same target again: not sent twice
  target(0);  // a zero target asks for the least
  EXPECT_EQ(told(), "SetBitrate(1)");
}

TEST_F(TargetsRig, AFullAgentChannelIsWaitedOnAndQueuedTargetsCollapseIntoTheNewest) {
  start(1);
  ASSERT_TRUE(agent->try_send(proto::agent_cmd::Wake{}));
  target(12'000'000);
  // The task holds its target until there is room; what comes meanwhile waits as events.
  ASSERT_TRUE(testing::eventually([&] { return events->size() == 0; }, 10'000ms));
  target(11'000'000);
  target(7'000'000);
  EXPECT_EQ(told(), "Wake");
  // The task reads the stored target after it took the event; when the two new targets were
  // stored before that read, it holds the newest at once and 12 Mbit/s is never told.
  std::string next = told();
  if (next == "SetBitrate(12000000)") next = told();
  EXPECT_EQ(next, "SetBitrate(7000000)");
  // The task ends with the event channel.
  events->close();
  runtime::block_on(rt, scope.close());
  EXPECT_FALSE(agent->try_recv());
}

}  // namespace
}  // namespace zv::host::service
