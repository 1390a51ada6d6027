#pragma once
// The host's handler of one viewer connection, from the accepted connection to the end of the
// session: the client's key, the admission (a PIN, or no PIN where that is allowed), the
// session's registration, the Control stream and the session's tasks in their order (control
// I/O, host-opened streams, stream acceptor, media side), a wait of up to a second for the
// agent's encoder (encoder_wait.hpp), then the control-stream task, which runs the handshake
// and the session and says how it ended. The accept loop closes the connection
// afterwards with the end's code; the session's tasks run in the scope the loop gives and
// end when it closes that scope.
//
//   auto result = co_await run_session(inputs);
//   const auto end = session_end(result);   // close code, reason, end kind

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "service/connection/session_connection.hpp"
#include "service/control/capabilities.hpp"
#include "service/control/stream_core.hpp"
#include "service/hub/session_registry.hpp"
#include "service/session/config_watch.hpp"
#include "service/session/idle_notices.hpp"
#include "service/session/input_link.hpp"
#include "service/session/preauth.hpp"
#include "service/session/session_error.hpp"
#include "service/session/session_media_seam.hpp"
#include "zv/app/config.hpp"
#include "zv/control/reply.hpp"
#include "zv/files/receive_account.hpp"
#include "zv/runtime/task.hpp"
#include "zv/session/fsm.hpp"
#include "zv/session/pin.hpp"
#include "zv/transport/error.hpp"

namespace zv::host::service {

// What the accept loop does when a session has ended: the connection's close and the kind of
// end the registry is told (0 normal, 1 by the host, 2 lost or timed out, 3 failure, 4 stopped).
struct SessionEnd {
  std::uint32_t code = 0;
  std::string reason;
  std::uint8_t end_kind = 0;
  bool warn = false;  // "сессия оборвалась"
};
SessionEnd session_end(const SessionResult& result);

// Whether a peer may have a session without a PIN when `[auth] allow_no_pin` admits it: only
// loopback, private and link-local addresses (IPv4-mapped ones as IPv4).
bool no_pin_peer_allowed(const session::IpAddress& peer) noexcept;

// Whether the settings admit sessions without a PIN.
bool no_pin_mode(const app::ResolvedConfig& settings) noexcept;

struct GpuFloorShared;

struct SessionInputs {
  SessionConnection connection;
  app::ResolvedConfig settings;
  bool x509 = false;  // the endpoint's TLS credential mode is a self-signed certificate
  session::SharedAuthState auth;
  // The process's registry, when it has a control hub.
  SessionRegistry* registry = nullptr;
  // The id of the registered session (0: none), for the loop's unregistration.
  std::shared_ptr<std::atomic<std::uint64_t>> current_session;
  // The live session's activation flag (the loop reads it for the waiting connections).
  std::shared_ptr<std::atomic<bool>> active;
  std::shared_ptr<std::atomic<bool>> shutdown;
  std::shared_ptr<InputLink> input;
  std::shared_ptr<AgentCommandChannel> agent_commands;
  std::shared_ptr<control::AgentNotices> notices;
  // The host's announcement of itself for this session's handshake.
  session::SessionSettings host;
  std::optional<std::chrono::nanoseconds> run_deadline;
  // Where the session's tasks run; closed by the loop after the connection's close.
  runtime::TaskScope* scope = nullptr;
  // The agent's records kept between sessions, for the media run.
  std::shared_ptr<IdleSlots> slots;
  std::shared_ptr<AgentRecords> records;
  // Starts the session's media side; none: the stand-in, which sends no video.
  SessionMediaFactory media;
  // A session that continues from a same-key newcomer's proven PIN: its state machine, its
  // Control stream and the AuthResponse the machine is still to answer.
  std::optional<PreauthVerdict> continued;
  // The session's metrics hub, for its media side.
  std::shared_ptr<app::MetricsHub> metrics;
  // Filled with the media side's report once it has stopped.
  std::shared_ptr<SessionMediaReport> report;
  // The accept loop's handling of the agent's notices between sessions: those that arrive
  // while this session waits for the agent's encoder go there too. None: a context of the
  // session's own over `slots` and `records`.
  std::optional<IdleNoticeContext> idle;
  std::shared_ptr<IdleCounters> idle_counters;
  // The control hub's wrong-PIN alerts (none without a hub).
  PinFailureSink pin_failures;
  // The GPU clock floor's activity board, while its worker runs.
  std::shared_ptr<GpuFloorShared> floor;
  // The account received files are written for; none: file jobs are refused (0x0108).
  std::shared_ptr<const zv::files::UserFileContext> receive_account;
  // The control hub's event broadcast for received files (empty without a hub).
  std::function<void(const ::zv::control::FilesReceived&)> files_received;
  // A session that came through a relay, with the viewer's address as the relay reported it
  // (its PIN attempts are keyed by that address and by the relays' shared ceiling).
  std::optional<control::RelayPath> relay;
  // A relayed session whose direct paths are looked for (see SessionMediaContext).
  std::shared_ptr<transport::path::PathSocket> relay_path;
  std::array<std::uint8_t, 16> relay_session_id{};
  // The port mapping's newest state for the session's candidates (none without a mapping
  // task).
  std::function<std::optional<transport::path::PortMappingView>()> port_mapping;
};

// The Error of a host without a PIN: code 37, "На хосте не задан PIN", key "host.pin_not_set".
proto::Error pin_not_set_error();

inline constexpr std::chrono::seconds kRefusalControlWait{5};
inline constexpr std::chrono::milliseconds kLastMessageDelay{250};

runtime::Task<SessionResult> run_session(SessionInputs inputs);

}  // namespace zv::host::service
