#include "service/session/agent_commands.hpp"

#include "zv/app/log.hpp"
#include "zv/runtime/channel_async.hpp"

namespace zv::host::service {

namespace {
constexpr std::string_view kAgentCommandsTarget = "zv_host::service::video";
}  // namespace

ChannelAgentCommands::ChannelAgentCommands(std::shared_ptr<AgentCommandChannel> channel,
                                           std::size_t backlog_capacity)
    : s_(std::make_shared<State>()) {
  s_->channel = std::move(channel);
  s_->backlog = std::make_unique<AgentCommandChannel>(backlog_capacity);
}

bool ChannelAgentCommands::offer(const proto::AgentCommand& command) {
  if (!s_->channel || waiting() != 0) return false;
  return static_cast<bool>(s_->channel->try_send(command));
}

bool ChannelAgentCommands::send(const proto::AgentCommand& command) {
  if (!s_->channel) return false;
  if (waiting() == 0) {
    const auto sent = s_->channel->try_send(command);
    if (sent) return true;
    if (sent.status == runtime::SendStatus::closed) return false;
  }
  s_->waiting.fetch_add(1, std::memory_order_acq_rel);
  const auto queued = s_->backlog->try_send(command);
  if (queued) return true;
  s_->waiting.fetch_sub(1, std::memory_order_acq_rel);
  if (queued.status == runtime::SendStatus::full)
    ZV_WARN(kAgentCommandsTarget, "команда агенту потеряна: агент не принимает команды",
            app::log::text("command", proto::to_string(command)),
            app::log::field("waiting", ChannelAgentCommands::kBacklogCapacity));
  return false;
}

runtime::Task<void> ChannelAgentCommands::forward_backlog() const {
  return forward(s_);
}

runtime::Task<void> ChannelAgentCommands::forward(std::shared_ptr<State> s) {
  for (;;) {
    auto next = co_await s->backlog->async_receive();
    if (!next) co_return;
    const auto sent = co_await s->channel->async_send(std::move(*next));
    s->waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (!sent) {
      // The agent's channel closed (or the session's scope ended the wait): nothing that
      // still waits can reach the agent.
      s->backlog->close();
      co_return;
    }
  }
}

void ChannelAgentCommands::close() {
  s_->backlog->close();
}

}  // namespace zv::host::service
