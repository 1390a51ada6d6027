#pragma once
// The service's side of the clipboard helper: one helper run for a session (its pipe
// "<run dir>/ZV-clip-<session>-<16 hex digits>" for the session's user only, the helper
// started as that user with the session's display, X authority and runtime folder, the
// client check, ServiceHello, the first Ping and Pong within 15 s, then pings every 2 s, the
// hub's requests written and the helper's items put into the hub's queue, and at the end Stop
// with 2 s of grace); the supervisor that keeps one helper running in the console session and
// restarts a failed one after 5, 10, 20, 30, 30 s; and the forwarder thread
// "zv-clip-helper-in" that takes the hub's requests to whichever helper is connected.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "agent_proc/launch.hpp"
#include "service/clip/clip_link.hpp"
#include "service/clip/helper_core.hpp"
#include "zv/platform/sessions.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/edge_thread.hpp"
#include "zv/runtime/task.hpp"

namespace zv::host::agent_proc {

inline constexpr std::size_t kHelperOutgoingFrames = 8;

using HelperFrames = runtime::Channel<std::vector<std::uint8_t>>;

// The running helper's outgoing queue, empty while none is connected.
struct HelperSenderSlot {
  std::mutex mu;
  std::shared_ptr<HelperFrames> sender;
};

struct ClipHelperTimings {
  std::chrono::milliseconds handshake{15000};
  std::chrono::milliseconds ping{2000};
  std::chrono::milliseconds write{4000};
  std::chrono::milliseconds grace{2000};
  std::chrono::milliseconds terminate_wait{5000};
};

// The `logs` folder of a user's data folder under its home (none without a home).
std::optional<std::filesystem::path> user_logs_folder(const platform::UserAccount& user);

struct ClipHelperContext {
  std::filesystem::path exe;  // the helper is this program
  std::filesystem::path run_dir;
  std::shared_ptr<platform::SessionTable> sessions;
  std::shared_ptr<service::clip::ClipLinkState> link;
  std::shared_ptr<HelperSenderSlot> slot = std::make_shared<HelperSenderSlot>();
  std::vector<std::string> extra_env;
  // The service's own log folder: the helper's when it runs as the service's own user. A
  // helper run as the session's user logs into that user's folder instead (it inherits the
  // service's ZV_* variables, which would name the service's), which `user_log_dir` gives (a
  // test names a folder of its own).
  std::optional<std::filesystem::path> own_log_dir;
  std::function<std::optional<std::filesystem::path>(const platform::UserAccount&)> user_log_dir =
      user_logs_folder;
  // The service's session events, as the agent supervision relays them: a logon or console
  // connect starts a helper or moves it, a logoff or console disconnect of its session ends it,
  // a lock or unlock of its session is told to it. Closed: the supervisor ends.
  std::shared_ptr<SessionNoticeChannel> events = std::make_shared<SessionNoticeChannel>(256);
  ClipHelperTimings timings;
  bool connected_in_run = false;  // the last run got as far as the link being up
};

// "ZV-clip-<session>-<16 hex digits>" with 8 fresh random bytes; none when there are none.
std::optional<std::string> clip_pipe_name(std::uint32_t session);

// One helper run for `session`, to its end.
runtime::Task<service::clip::HelperExit> run_clip_helper(ClipHelperContext& ctx,
                                                         std::uint32_t session,
                                                         std::stop_token stop);

// Keeps a helper running in the console session until `stop`.
runtime::Task<void> supervise_clip_helper(ClipHelperContext& ctx, std::stop_token stop);

// Publishes that no helper serves the clipboard, and why.
void report_helper_down(service::clip::ClipLinkState& link, const std::string& reason);

// The forwarder thread: the hub's requests to the connected helper, a data request without
// one answered 0x0110 through the hub's queue.
std::expected<runtime::EdgeThread, runtime::RuntimeError> start_clip_forwarder(
    std::shared_ptr<service::clip::ClipLinkState> link, std::shared_ptr<HelperSenderSlot> slot);

// The service's clipboard link to a supervised helper: marks `ctx.link` supervised, publishes
// "помощник буфера ещё не запущен" and starts the forwarder (the caller runs
// supervise_clip_helper beside it). Without the forwarder nothing is supervised: the error.
std::expected<runtime::EdgeThread, runtime::RuntimeError> clip_helper_link(ClipHelperContext& ctx);

}  // namespace zv::host::agent_proc
