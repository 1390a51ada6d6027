// The agent's command sender of a session, on a real run time with real channels: a command
// that finds the channel full waits in the backlog instead of being lost, keeps its order,
// and the backlog ends with the agent's channel or the session.
#include "service/session/agent_commands.hpp"

#include <gtest/gtest.h>

#include "loopback.hpp"
#include "zv/runtime/runtime.hpp"

namespace zv::host::service {
namespace {

using namespace std::chrono_literals;
using testing::Clock;
using testing::eventually;

struct AgentCommandsRig : ::testing::Test {
  runtime::Runtime rt = *runtime::Runtime::start({.name = "zv-agentcmd-test", .workers = 2});
  runtime::TaskScope scope{runtime::make_strand(rt)};
  std::shared_ptr<AgentCommandChannel> channel = std::make_shared<AgentCommandChannel>(1);

  void TearDown() override { runtime::block_on(rt, scope.close()); }
  std::string told() {
    auto c = channel->recv(Clock::now() + 10s);
    return c ? proto::to_string(*c) : std::string();
  }
};

TEST_F(AgentCommandsRig, ACommandThatFindsTheChannelFullReachesTheAgentInOrder) {
  ChannelAgentCommands agent(channel);
  ASSERT_TRUE(scope.spawn(agent.forward_backlog()));
  EXPECT_TRUE(agent.send(proto::agent_cmd::SetBitrate{4'000'000}));
  // The channel is full: these wait, and a command that must not wait is refused meanwhile
  // (it would overtake them).
  EXPECT_TRUE(agent.send(proto::agent_cmd::RequestIdr{}));
  EXPECT_TRUE(agent.send(proto::agent_cmd::SetBitrate{3'000'000}));
  EXPECT_FALSE(agent.offer(proto::agent_cmd::RequestIdr{}));
  EXPECT_EQ(told(), "SetBitrate(4000000)");
  EXPECT_EQ(told(), "RequestIdr");
  EXPECT_EQ(told(), "SetBitrate(3000000)");
  EXPECT_TRUE(eventually([&] { return agent.waiting() == 0; }));
  // With the backlog empty a command goes straight in again.
  EXPECT_TRUE(agent.offer(proto::agent_cmd::RequestIdr{}));
  EXPECT_EQ(told(), "RequestIdr");
}

TEST_F(AgentCommandsRig, TheBacklogEndsWithTheAgentsChannelOrTheSession) {
  {
    // A closed channel refuses at once.
    auto closed = std::make_shared<AgentCommandChannel>(1);
    closed->close();
    ChannelAgentCommands agent(closed);
    EXPECT_FALSE(agent.send(proto::agent_cmd::RequestIdr{}));
    EXPECT_FALSE(ChannelAgentCommands(nullptr).send(proto::agent_cmd::RequestIdr{}));
  }
  {
    // Without a forwarder running the backlog fills; beyond it commands are lost.
    ChannelAgentCommands agent(channel, 2);
    EXPECT_TRUE(agent.send(proto::agent_cmd::RequestIdr{}));
    EXPECT_TRUE(agent.send(proto::agent_cmd::RequestIdr{}));
    EXPECT_TRUE(agent.send(proto::agent_cmd::RequestIdr{}));
    EXPECT_FALSE(agent.send(proto::agent_cmd::RequestIdr{}));
    // The session's end drops what still waits and refuses the rest.
    agent.close();
    EXPECT_FALSE(agent.send(proto::agent_cmd::RequestIdr{}));
    EXPECT_EQ(told(), "RequestIdr");
  }
  {
    // The agent's channel closing ends the forwarder; what waited cannot reach it.
    ChannelAgentCommands agent(channel);
    EXPECT_TRUE(agent.send(proto::agent_cmd::RequestIdr{}));
    EXPECT_TRUE(agent.send(proto::agent_cmd::SetBitrate{1'000'000}));
    ASSERT_TRUE(scope.spawn(agent.forward_backlog()));
    channel->close();
    EXPECT_TRUE(eventually([&] { return !agent.send(proto::agent_cmd::RequestIdr{}); }));
  }
}

}  // namespace
}  // namespace zv::host::service
