#pragma once
// The host's listening side: the endpoint built from the device key (ALPN "zv/1"), the
// address and fingerprint announced on standard output, the PIN policy reported, the
// configuration watcher started, and then one viewer session at a time until the host stops.
// Between sessions the agent's notices are kept for the next one; while a session runs, other
// viewers wait (at most two, and only until the session is active) or are told "busy", and a
// viewer that comes back with the live session's own key proves its PIN on the side and then
// replaces that session (66 "session replaced"; a wrong PIN leaves it alone). When the host
// stops, the live session, waiting viewers and a newcomer being checked are closed with 64
// "host shutdown".
//
//   auto summary = co_await run_accept_loop(std::move(inputs));
//
// A relayed session with direct paths asks the port mapping (portmap/task.hpp) for its leg's
// port. Without a media factory (`media`) a session's control stream runs on the stand-in of
// control_stand_in.hpp, which sends no video.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/control/stream_core.hpp"
#include "service/gpu_floor/gpu_floor.hpp"
#include "service/hub/control_hub.hpp"
#include "service/session/config_watch.hpp"
#include "service/session/idle_notices.hpp"
#include "service/session/input_link.hpp"
#include "service/session/preauth.hpp"
#include "service/session/session_handler.hpp"
#include "service/session/session_summary.hpp"
#include "zv/app/config.hpp"
#include "zv/identity/device_identity.hpp"
#include "zv/runtime/channel.hpp"
#include "zv/runtime/task.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::host::service {

// What the caller learns once the endpoint listens.
struct ListenInfo {
  sockaddr_storage listen{};
  transport::SpkiFingerprint fingerprint;
};

// What the loop needs of the GPU clock floor: its configuration when its worker is to run
// (`[video] warm = nvml` with a window; none: only a stale marker's floor is reset) and its
// dependencies over the marker "gpu-floor.json" of the mode's data folder.
struct GpuFloorSetup {
  std::optional<GpuFloorConfig> config;
  GpuFloorDeps deps;
  // Starts the worker (a test puts one that fails in its place).
  std::function<std::expected<GpuFloorHandle, std::error_code>(GpuFloorStartConfig, GpuFloorDeps)>
      start = &start_gpu_floor;
};

struct AcceptLoopInputs {
  app::ResolvedConfig settings;
  identity::SharedIdentity identity;
  // Present when a PIN record is configured.
  session::SharedAuthState auth;
  // The process's control hub (service and app-host modes): its registry lists the session.
  std::shared_ptr<ControlHub> hub;
  std::shared_ptr<std::atomic<bool>> shutdown;
  // Closed when the shutdown flag is set, so the loop learns it without looking: a session
  // that runs then is closed with 64 "host shutdown". None: the flag is seen only between
  // sessions and at the idle wait's ticks.
  std::shared_ptr<runtime::Channel<bool>> shutdown_wake;
  // The host stops serving this long after it started listening.
  std::optional<std::chrono::nanoseconds> run_limit;
  // Receives one ListenInfo when the endpoint listens.
  std::shared_ptr<runtime::Channel<ListenInfo>> ready;
  // The agent's notices and commands; none without an agent.
  std::shared_ptr<control::AgentNotices> notices;
  std::shared_ptr<AgentCommandChannel> agent_commands;
  // The configuration watcher's inputs, when the caller watches its file.
  std::optional<ConfigWatch> watch;
  std::shared_ptr<InputLink> input;
  std::optional<AgentLinkNotice> link;
  std::shared_ptr<LiveSettings> live = std::make_shared<LiveSettings>();
  // The host's own description in each session's handshake (the nonce and session id are
  // drawn anew per session).
  session::SessionSettings host;
  // One line of standard output (the default writes to stdout).
  std::function<void(std::string_view)> print_line;
  // Starts each session's media side; none: the stand-in (session_media_seam.hpp).
  SessionMediaFactory media;
  // The process's metrics; with `per_session_metrics` each session gets a hub of its own,
  // exported at its end as "<metrics_name>-<unix>" into `[metrics] csv_path`.
  std::shared_ptr<app::MetricsHub> metrics;
  bool per_session_metrics = false;
  std::string metrics_name = "zv-service";
  // The GPU clock floor: with its configuration the loop starts the worker first of all (a
  // worker that cannot start ends the loop with Io before anything else exists), else it
  // resets a floor that a marker of an earlier run names. None: no floor at all.
  std::optional<GpuFloorSetup> gpu_floor;
  // The agent's encoder and display records the notices between sessions keep; the mode makes
  // them when its control hub reports them, else the loop keeps its own.
  std::shared_ptr<AgentRecords> records;
  // The account received files are written for; none: file jobs are refused.
  std::shared_ptr<const zv::files::UserFileContext> receive_account;
};

inline constexpr std::size_t kMaxWaitingConnections = 2;

// "ID хоста: … (rendezvous …); клиент: zv-client --server "…" --id … --fingerprint …": the
// line a host registered with rendezvous prints for its viewers (the id's groups joined).
std::string rendezvous_start_line(std::string_view grouped_id, std::string_view server,
                                  std::string_view fingerprint);
inline constexpr std::chrono::milliseconds kWaitingCheck{100};
inline constexpr std::chrono::milliseconds kIdleTick{100};

runtime::Task<std::expected<SessionSummary, SessionError>> run_accept_loop(AcceptLoopInputs inputs);

// The address the start-up line tells a viewer to connect to: the listening address itself, or
// for a wildcard one (0.0.0.0, ::) the first of `own` (the machine's addresses with the
// listening port, best first), else loopback with the listening port.
std::string viewer_address(const sockaddr_storage& listening,
                           std::span<const sockaddr_storage> own);
// The addresses the status report gives for direct connections: the listening address itself
// unless it is loopback, or for a wildcard one every address of `own` that the socket answers
// on (IPv4 ones only for 0.0.0.0), in their order; none for a loopback listener.
std::vector<std::string> reachable_addresses(const sockaddr_storage& listening,
                                             std::span<const sockaddr_storage> own);

}  // namespace zv::host::service
