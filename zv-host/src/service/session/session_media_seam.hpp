#pragma once
// Where a session's media side plugs into the session handler. For one session, the media
// run starts what sends the video on the session's QUIC connection (the pacing thread fed
// with the pipeline's slices, the NACK/repair and feedback readers) and gives the
// control-stream task its services; the handler stops it, before the connection is closed,
// when the control-stream task has ended.
//
//   SessionMediaFactory factory = [&](SessionMediaContext& ctx)
//       -> std::expected<std::unique_ptr<SessionMediaRun>, SessionError> {
//     auto run = std::make_unique<MyRun>(ctx);   // starts its threads and tasks in order
//     return run;
//   };
//   inputs.media = factory;      // none: the stand-in, which sends no video
//
// Order: the handler calls the factory after the Control stream's I/O, the host-opened
// streams and the stream acceptor have started and before the control-stream task starts;
// `services()` is used by that task only, on its strand; `stop()` is awaited once, after the
// task ended, and ends what the run started in the reverse order. The run's own tasks may go
// into `ctx.scope`; the handler's caller closes that scope after the connection's close.
// What belongs to the process rather than the session (the pipeline's slice channel, the
// metrics, the encoder's counters) the factory captures when it is made.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "service/connection/session_connection.hpp"
#include "service/control/stream_core.hpp"
#include "service/session/config_watch.hpp"
#include "service/session/idle_notices.hpp"
#include "service/session/session_error.hpp"
#include "service/session/session_streams.hpp"
#include "service/session/session_summary.hpp"
#include "zv/app/config.hpp"
#include "zv/app/metrics.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/control_io.hpp"
#include "zv/transport/path/candidates.hpp"
#include "zv/transport/path/socket.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::host::service {

class SessionFiles;

// Where a session reports a wrong PIN for the control hub's alerts: `locked` when the attempt
// limiter locked the address out, `report` when an event is wanted for this one failure.
// None: the process has no control hub, and nothing is reported.
using PinFailureSink =
    std::function<void(bool locked, bool report, const session::IpAddress& peer)>;

// What one session's media run is given. The references live until `stop()` has ended.
struct SessionMediaContext {
  // The session's QUIC connection (datagrams, host-opened streams).
  SessionConnection connection;
  // The control-stream task's session state (its flags, the configuration epoch).
  control::ControlSession& control;
  const app::ResolvedConfig& settings;
  // Where the run's own tasks go; closed by the handler's caller after the connection's close.
  runtime::TaskScope& scope;
  // The agent's commands (keyframe requests, codec switches, streaming on/off); none without
  // an agent.
  std::shared_ptr<AgentCommandChannel> agent_commands;
  // The agent's records kept between sessions: the stored sequence header and pointer shape,
  // the encoder status, the display tables. None when the caller keeps none.
  std::shared_ptr<IdleSlots> slots;
  std::shared_ptr<AgentRecords> records;
  // The viewer's device key, when it presented one.
  std::optional<transport::SpkiFingerprint> client_key;
  // The registry's session id (0 without a registry).
  std::uint64_t session_id = 0;
  // To be called once when the session becomes active (in the run's `activate`): it lets the
  // viewer's input through and marks the session active in the registry.
  std::function<void()> activated;
  // The Control stream's output, for the messages the media side sends the viewer itself
  // (each frame's FrameMeta); used on the strand of `scope`.
  session::ControlPort* port = nullptr;
  // The session's metrics hub (the process's, or one of the session's own); none without one.
  std::shared_ptr<app::MetricsHub> metrics;
  // The control hub's wrong-PIN alerts.
  PinFailureSink pin_failures;
  // The session's file transfer (its file-job messages and activation); none: no file jobs.
  std::shared_ptr<SessionFiles> files;
  // The Control stream's outgoing queue, for the services that send from their own threads.
  std::optional<session::FrameSender> control_frames;
  // Where the viewer's clipboard and file streams go once the media side takes them.
  std::shared_ptr<LateStreamOwners> stream_owners;
  // A relayed session whose direct paths are looked for: the relay leg's path socket and the
  // relay session's id (the TLS exporter context of the path key). None otherwise.
  std::shared_ptr<transport::path::PathSocket> relay_path;
  std::array<std::uint8_t, 16> relay_session_id{};
  // The port mapping's newest state, for the session's mapped candidate (none when port
  // mapping is off).
  std::function<std::optional<transport::path::PortMappingView>()> port_mapping;
};

// One session's media side, started by a factory and stopped by the handler.
class SessionMediaRun {
 public:
  virtual ~SessionMediaRun() = default;
  // The control-stream task's services of this session.
  virtual control::ControlServices& services() = 0;
  // Ends what the run started, in the reverse order of its start; awaited once.
  virtual runtime::Task<void> stop() = 0;
  // What the session sent and its encoder statistics, read once after `stop()`.
  virtual SessionMediaReport report() const { return {}; }
};

// Starts one session's media run; an error ends the session with it (the viewer's connection
// is closed with its code).
using SessionMediaFactory =
    std::function<std::expected<std::unique_ptr<SessionMediaRun>, SessionError>(
        SessionMediaContext&)>;

}  // namespace zv::host::service
