#pragma once
// The service's agent supervision: the command thread "zv-agent-cmd" that encodes the
// session side's commands into pipe frames, the task that fans the session notices out, and
// the supervisor task that keeps one agent alive in the session that matters, restarting it
// after a lost lifetime with the pauses of SupervisorCore.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "agent_proc/clip_helper_link.hpp"
#include "agent_proc/launch.hpp"
#include "agent_proc/supervisor_core.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/runtime/runtime_error.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::agent_proc {

inline constexpr std::size_t kAgentCommandCapacity = 64;
inline constexpr std::size_t kToAgentCapacity = 256;
inline constexpr std::chrono::milliseconds kSupervisorStopWait{6500};

// Body of "zv-agent-cmd": each command becomes one command frame in `to_agent`, waiting for
// room; it ends when stopped, when the commands are closed and drained, or when `to_agent`
// is closed.
void run_agent_command_thread(std::stop_token stop, AgentCommandChannel& commands,
                              ipc::FrameQueue& to_agent);
std::expected<runtime::EdgeThread, runtime::RuntimeError> start_agent_command_thread(
    std::shared_ptr<AgentCommandChannel> commands, std::shared_ptr<ipc::FrameQueue> to_agent);

// Every notice of `source` goes to each of `outs` (a closed one is skipped; a full one is
// waited for, so a slow consumer holds the others back rather than lose a notice); when the
// source closes, so do they.
runtime::Task<void> fan_out_session_notices(
    std::shared_ptr<SessionNoticeChannel> source,
    std::vector<std::shared_ptr<SessionNoticeChannel>> outs);

// The supervisor task. Lifetimes run through `launch` (launch_agent for the service; tests
// put their own lifetimes in).
using LaunchFn = std::function<runtime::Task<std::expected<AgentRunOutcome, ipc::IpcError>>(
    AgentSupervisorContext&, std::uint32_t)>;
runtime::Task<void> supervise_agent(AgentSupervisorContext& ctx, LaunchFn launch = {});

struct SupervisorConfig {
  std::filesystem::path agent_exe;
  std::optional<std::filesystem::path> config_path;
  std::filesystem::path run_dir;
  std::filesystem::path data_dir;
  bool agent_as_user = false;
  std::size_t slice_capacity = 16;
  std::shared_ptr<platform::SessionTable> sessions;
  std::vector<std::string> extra_env;
  LaunchTimings timings;
  // Also keep a clipboard helper running in the console session (the service does), with
  // these times.
  bool clip_helper = false;
  ClipHelperTimings clip_timings;
};

// What the rest of the service holds of the agent: the command and frame queues towards it,
// the slices and events coming from it, and the shared records.
class AgentSupervisor {
 public:
  // Builds the channels and records, starts the command thread, the fan-out task and the
  // supervisor task on `strand`'s executor. `notices` is the service's session-notice source.
  static std::expected<std::unique_ptr<AgentSupervisor>, runtime::RuntimeError> start(
      SupervisorConfig config, runtime::Strand strand,
      std::shared_ptr<SessionNoticeChannel> notices);
  ~AgentSupervisor();

  AgentSupervisorContext& context() noexcept { return *ctx_; }
  std::shared_ptr<AgentCommandChannel> commands() const { return commands_; }
  std::shared_ptr<ipc::FrameQueue> frames() const { return ctx_->to_agent; }
  std::shared_ptr<ipc::SliceChannel> slices() const { return ctx_->slices; }
  std::shared_ptr<AgentEventChannel> events() const { return ctx_->agent_events; }
  // The agent's sound frames and the service's audio mode for the sessions.
  std::shared_ptr<audio::AudioFrameQueue> audio() const { return ctx_->audio; }
  // The clipboard link the sessions' hubs use: the supervised helper's when there is one,
  // else none.
  std::shared_ptr<service::clip::ClipLinkState> clip_link() const {
    return clip_ ? clip_->link : nullptr;
  }

  // The service's stop: sets the flag, wakes a waiting or pausing supervisor with an
  // `Other` notice, waits at most 6.5 s for the task (and the clipboard helper's supervisor,
  // which stops its helper), then gives them up (WARN).
  runtime::Task<void> stop(std::chrono::milliseconds wait = kSupervisorStopWait);

 private:
  AgentSupervisor() = default;
  std::shared_ptr<AgentSupervisorContext> ctx_;
  std::shared_ptr<AgentCommandChannel> commands_;
  std::shared_ptr<SessionNoticeChannel> source_;
  std::shared_ptr<Channel<int>> done_;
  std::shared_ptr<ClipHelperContext> clip_;
  std::shared_ptr<Channel<int>> clip_done_;
  std::unique_ptr<runtime::TaskScope> scope_;
  runtime::EdgeThread command_thread_;
  runtime::EdgeThread clip_forwarder_;
};

}  // namespace zv::host::agent_proc
