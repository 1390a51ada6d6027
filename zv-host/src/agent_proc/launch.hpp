#pragma once
// The service's side of one agent lifetime: start `zv-host --agent` in a user's session,
// serve its pipe, set up the slice ring, check the process that connects and its greeting,
// re-arm the fresh agent, serve the pipe until something ends the lifetime, and stop the
// agent. The supervisor (supervisor.hpp) runs one lifetime at a time and decides from the
// outcome what comes next.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent_proc/agent_link.hpp"
#include "agent_proc/supervision_decision.hpp"
#include "audio/frame_queue.hpp"
#include "ipc/errors.hpp"
#include "ipc/msg.hpp"
#include "ipc/ring_threads.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/proto/records/agent.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::agent_proc {

using AgentRunOutcome = SupervisionDecision;

enum class SessionNoticeKind : std::uint32_t {
  Logon = 0,
  Logoff = 1,
  Lock = 2,
  Unlock = 3,
  ConsoleConnect = 4,
  ConsoleDisconnect = 5,
  Other = 6,
};
struct SessionNotice {
  SessionNoticeKind kind = SessionNoticeKind::Other;
  std::uint32_t session_id = 0;
  bool operator==(const SessionNotice&) const = default;
};
// "Logoff(3)".
std::string to_string(const SessionNotice& n);

using SessionNoticeChannel = Channel<SessionNotice>;
using AgentCommandChannel = Channel<proto::AgentCommand>;
using AgentEventChannel = Channel<ipc::AgentEvent>;

// The times of a lifetime; tests shorten them.
struct LaunchTimings {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds first_message{30000};
  std::chrono::milliseconds ping_interval{2000};
  std::uint32_t missed_pings_limit = 3;
  std::chrono::milliseconds stop_write{500};
  std::chrono::milliseconds grace_with_journal{5000};
  std::chrono::milliseconds grace{500};
  std::chrono::milliseconds terminate_wait{5000};
};

struct DisplayGeometry {
  bool present = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  bool operator==(const DisplayGeometry&) const = default;
};

inline constexpr std::uint64_t kNoAgentSession = ~std::uint64_t{0};

// What the supervisor owns and every lifetime borrows.
struct AgentSupervisorContext {
  std::filesystem::path agent_exe;
  std::optional<std::filesystem::path> config_path;
  // Folder of the agent pipes ("/run/zv" for the service).
  std::filesystem::path run_dir;
  // The service data directory: the display restore journal lives there.
  std::filesystem::path data_dir;
  std::uint64_t ring_capacity = ipc::kRingCapacity;
  bool agent_as_user = false;
  std::shared_ptr<platform::SessionTable> sessions;
  // Added to the agent's environment (after the session's own variables).
  std::vector<std::string> extra_env;
  LaunchTimings timings;

  std::shared_ptr<ipc::SliceChannel> slices;
  std::shared_ptr<AgentCommandChannel> agent_commands;
  std::shared_ptr<ipc::FrameQueue> to_agent;
  std::shared_ptr<SessionNoticeChannel> session_notices;
  std::shared_ptr<AgentEventChannel> agent_events;
  // The agent's sound frames for the session's pacing thread, with the service's audio mode.
  std::shared_ptr<audio::AudioFrameQueue> audio = audio::new_audio_frame_queue();
  std::shared_ptr<std::atomic<std::uint32_t>> next_frame_id =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<AgentLinkRecord> link = std::make_shared<AgentLinkRecord>();
  std::shared_ptr<std::atomic<bool>> session_streaming = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> video_paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> request_ids =
      std::make_shared<std::atomic<std::uint32_t>>(1);
  std::shared_ptr<std::atomic<std::uint64_t>> agent_session =
      std::make_shared<std::atomic<std::uint64_t>>(kNoAgentSession);
  std::shared_ptr<std::atomic<bool>> desktop_recheck = std::make_shared<std::atomic<bool>>(false);
  std::stop_source stop_requested;

  // Written by the lifetime, read by the session side.
  mutable std::mutex status_mutex;
  std::string agent_backend = "\u2014";
  DisplayGeometry agent_display;
  std::optional<ipc::CursorSample> pointer_state;
  ipc::AgentStats agent_stats;
  std::uint32_t agent_pid = 0;  // the agent that greeted last (0: none yet)
  std::atomic<std::uint64_t> agent_stats_received{0};
};

// The session's environment for a program started into it: the session's display, X
// authority and runtime folder, the user's home and names when it runs as the user, the
// service's PATH, LANG and ZV_* variables, then `extra`.
std::vector<std::string> agent_environment(const platform::SessionInfo& session,
                                           const std::optional<platform::UserAccount>& user,
                                           const std::vector<std::string>& extra);

// The agent's command line after the program: --agent --session N --pipe P [--config C].
std::vector<std::string> agent_arguments(std::uint32_t session_id,
                                         const std::filesystem::path& pipe,
                                         const std::optional<std::filesystem::path>& config);

// The check of the process that connected: it must be the one the service started and run
// the agent's program image.
std::expected<void, ipc::IpcError> check_agent_peer(int fd, std::uint32_t started_pid,
                                                    const std::filesystem::path& agent_exe);

// The check a helper that the service started makes of its pipe's server: the server must be
// the helper's parent and sit in no user session (the services' session 0). A server whose
// session cannot be read is refused: nothing vouches for it then. `parent` is the helper's
// parent process (platform::parent_process()).
std::expected<void, ipc::IpcError> check_pipe_server(int fd, std::optional<std::uint32_t> parent,
                                                     const platform::SessionTable& sessions);

// Whether a notice may move the agent to its session: only the session that is, or by the
// notice becomes, the one on the console.
bool notice_names_console(const SessionNotice& n, const platform::SessionTable& sessions);

// Hands an agent event to the service, waiting while its bounded channel is full (an event
// is never dropped); a stop of the supervisor ends the wait, and a closed channel drops it.
runtime::Task<void> post_agent_event(AgentSupervisorContext& ctx, ipc::AgentEvent event);

// One lifetime of one agent in `session_id`.
runtime::Task<std::expected<AgentRunOutcome, ipc::IpcError>> launch_agent(
    AgentSupervisorContext& ctx, std::uint32_t session_id);

}  // namespace zv::host::agent_proc
