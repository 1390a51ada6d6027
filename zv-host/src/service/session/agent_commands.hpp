#pragma once
// The agent's command channel as the control stream's handlers use it. The handlers run on
// the control stream's strand and must not wait there, yet a command that found the channel
// full (a RequestIdr, a SetBitrate) must still reach the agent: it goes into the session's
// backlog, and the session's forwarder task moves the backlog into the channel in order,
// waiting for room, until the agent's channel closes or the session ends.
//
//   ChannelAgentCommands agent(channel);
//   scope.spawn(agent.forward_backlog());
//   agent.send(proto::agent_cmd::RequestIdr{});   // into the channel, or behind the backlog
//   ...
//   agent.close();                                 // the session's end: the backlog goes
//
// While commands wait in the backlog, later ones queue behind them, so the agent sees every
// command in the order it was sent; `offer` (which never waits) then refuses, as for a full
// channel.
#include <atomic>
#include <cstddef>
#include <memory>

#include "service/control/session_video.hpp"
#include "service/video/pacing.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::service {

class ChannelAgentCommands final : public control::AgentCommands {
 public:
  // Commands waiting for room beyond this many are lost (with a warning): the agent has
  // stopped reading for far longer than any session waits.
  static constexpr std::size_t kBacklogCapacity = 256;

  explicit ChannelAgentCommands(std::shared_ptr<AgentCommandChannel> channel,
                                std::size_t backlog_capacity = kBacklogCapacity);

  // Without waiting: false when the channel is full (or commands wait before this one) or
  // disconnected.
  bool offer(const proto::AgentCommand& command) override;
  // Into the channel, or into the backlog when it is full: false only when the channel is
  // disconnected (or the backlog is full or closed).
  bool send(const proto::AgentCommand& command) override;

  // The session's forwarder of the backlog; ends when the backlog or the agent's channel
  // closes, or with the session's scope.
  runtime::Task<void> forward_backlog() const;
  // The session has ended: commands still waiting are dropped, later ones refused.
  void close();

  // Commands waiting in the backlog.
  std::size_t waiting() const { return s_->waiting.load(std::memory_order_acquire); }

 private:
  struct State {
    std::shared_ptr<AgentCommandChannel> channel;
    std::unique_ptr<AgentCommandChannel> backlog;
    std::atomic<std::size_t> waiting{0};
  };
  static runtime::Task<void> forward(std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
};

}  // namespace zv::host::service
