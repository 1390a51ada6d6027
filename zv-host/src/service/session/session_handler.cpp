#include "service/session/session_handler.hpp"

#include <fmt/format.h>

#include "service/control/capabilities.hpp"
#include "service/control/stream_task.hpp"
#include "service/session/announcement.hpp"
#include "service/session/control_stand_in.hpp"
#include "service/session/cursor_channel.hpp"
#include "service/session/encoder_wait.hpp"
#include "service/session/session_files.hpp"
#include "service/session/session_streams.hpp"
#include "zv/app/log.hpp"
#include "zv/base/clock.hpp"
#include "zv/proto/control.hpp"
#include "zv/runtime/channel_async.hpp"
#include "zv/session/control_io.hpp"
#include "zv/transport/tls_identity.hpp"

namespace zv::host::service {

namespace {

constexpr const char* kSessionHandlerLog = "zv_host::service";
using namespace runtime::operators;
using app::log::text;

constexpr std::uint32_t kAuthNotConfigured = 37;
constexpr std::string_view kPinNotSetReason = "На хосте не задан PIN";

SessionError closed_error(std::uint32_t code, std::string reason) {
  return SessionError::closed(code, std::move(reason));
}

SessionError transport_error(transport::TransportError e) {
  return SessionError::from_transport(std::move(e));
}

// The connection is refused: a Control stream that comes within 5 s gets the Error, which has
// 250 ms to leave; any other stream is let go unread.
runtime::Task<void> refuse_without_pin(SessionInputs& in) {
  ZV_INFO(kSessionHandlerLog, "PIN не задан: подключение отклонено (AUTH_NOT_CONFIGURED)");
  const auto deadline = std::chrono::steady_clock::now() + kRefusalControlWait;
  for (;;) {
    auto next = co_await (in.connection.accept_stream() || runtime::timer_until(deadline));
    if (next.index() == 1) co_return;
    auto& accepted = std::get<0>(next);
    if (!accepted) {
      if (accepted.error().connection_ended) co_return;
      continue;
    }
    if ((*accepted)->channel() != transport::Channel::Control) continue;
    auto queues = session::spawn_control_io(*in.scope, std::move(*accepted));
    auto frame = proto::encode_control_envelope(proto::ControlMessage(pin_not_set_error()));
    if (frame) (void)queues.outgoing.push(SharedBytes(std::move(*frame)));
    co_await runtime::timer(kLastMessageDelay);
    co_return;  // the outgoing sender goes: the I/O task writes what is queued and ends
  }
}

std::string fingerprint_text(const std::optional<transport::SpkiFingerprint>& fp) {
  return fp ? transport::format_spki_fingerprint(*fp) : std::string{};
}

}  // namespace

SessionEnd session_end(const SessionResult& result) {
  if (result) {
    return SessionEnd{0, "bye", static_cast<std::uint8_t>(2 * static_cast<unsigned>(*result)),
                      false};
  }
  const SessionError& e = result.error();
  std::uint8_t kind = 3;
  if (e.kind == SessionError::Kind::SessionClosed) {
    if (e.code == 18 || e.code == 65) kind = 2;
    if (e.code == 67) kind = 1;
    if (e.code == kAuthNotConfigured || e.code == 51)
      return SessionEnd{e.code, e.reason, kind, false};
    return SessionEnd{e.code, e.display(), kind, true};
  }
  return SessionEnd{80, e.display(), kind, true};
}

bool no_pin_peer_allowed(const session::IpAddress& peer) noexcept {
  const auto& b = peer.bytes;
  if (!peer.v6) {
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  const bool unique_local = (b[0] & 0xFE) == 0xFC;                // fc00::/7
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;  // fe80::/10
  return loopback || unique_local || link_local;
}

bool no_pin_mode(const app::ResolvedConfig& s) noexcept {
  return s.auth.allow_no_pin && !s.rendezvous.enabled && !s.nat.port_mapping;
}

proto::Error pin_not_set_error() {
  proto::Error e;
  e.code = kAuthNotConfigured;
  e.message = std::string(kPinNotSetReason);
  e.severity = 1;
  e.detail_key = "host.pin_not_set";
  return e;
}

runtime::Task<SessionResult> run_session(SessionInputs in) {
  const auto& quic = in.connection.transport()->quic;
  // 1. The client's key.
  const auto client_key = transport::spki_fingerprint_of_cert(quic, in.x509);
  if (client_key)
    ZV_INFO(kSessionHandlerLog, "клиент предъявил ключ устройства",
            text("client", fingerprint_text(client_key)));
  else
    ZV_WARN(kSessionHandlerLog,
            "клиент не предъявил ключ устройства: идентичность подтверждается только PIN'ом");

  // 2. Admission. Without a PIN only a peer on this machine or its local network is admitted,
  // and each one is logged: with the port reachable from anywhere, "no PIN" would otherwise
  // give a session to anyone who finds it.
  const auto peer = in.connection.remote_ip();
  if (!in.auth && !in.continued) {
    const bool local_peer = peer && no_pin_peer_allowed(*peer);
    if (!no_pin_mode(in.settings) || !local_peer) {
      if (no_pin_mode(in.settings))
        ZV_WARN(kSessionHandlerLog,
                "без PIN принимаются только адреса этой машины и локальной сети",
                text("peer", in.connection.remote_address()));
      co_await refuse_without_pin(in);
      co_return std::unexpected(closed_error(kAuthNotConfigured, std::string(kPinNotSetReason)));
    }
    ZV_WARN(kSessionHandlerLog, "сессия без PIN (allow_no_pin) для адреса локальной сети",
            text("peer", in.connection.remote_address()),
            text("client", fingerprint_text(client_key)));
  }

  // 3. Registration, with the host user's disconnect: it closes the connection with 67.
  SessionHandle handle;
  if (in.registry) {
    std::optional<std::string> fp_text;
    if (client_key) fp_text = fingerprint_text(client_key);
    auto connection = in.connection;
    // A viewer that came over a relay leg is listed as relayed, at the address the relay
    // reported for it (the connection's own address is the relay's then), or at the
    // connection's address when the relay reported none.
    const bool relayed = in.relay.has_value();
    const auto address = relayed && in.relay->reported ? in.relay->reported : peer;
    auto reg = in.registry->register_session(
        std::move(fp_text), relayed, address,
        [connection]() mutable { connection.close(67, "disconnected by host"); });
    handle = std::move(reg.handle);
    if (in.current_session) in.current_session->store(reg.id, std::memory_order_release);
  }

  // 4. The Control stream; other streams before it are let go unread. A continued session
  // has it from its pre-authentication.
  session::ControlIoQueues queues;
  if (in.continued) {
    queues.inbound = std::move(in.continued->inbound);
    queues.outgoing = in.continued->outgoing;
  } else {
    SessionStreamPtr control_stream;
    for (;;) {
      auto accepted = co_await in.connection.accept_stream();
      if (!accepted) {
        if (!accepted.error().connection_ended) continue;
        co_return std::unexpected(transport_error(accepted.error().error));
      }
      if ((*accepted)->channel() == transport::Channel::Control) {
        control_stream = std::move(*accepted);
        break;
      }
      ZV_WARN(kSessionHandlerLog, "до Control открыт посторонний канал — игнорирую",
              text("other", transport::channel_name((*accepted)->channel())));
    }
    // 5. The session's objects and tasks, in order: control I/O, host-opened streams, stream
    // acceptor. They run in the loop's scope for this connection.
    queues = session::spawn_control_io(*in.scope, std::move(control_stream));
  }
  auto requests = std::make_shared<OpenRequests>(session::kOpenRequestSlots);
  auto cursor = std::make_shared<CursorSenderState>();
  (void)in.scope->spawn(open_cursor_channel(in.connection, requests, cursor));
  auto connection_closer = std::make_shared<SessionConnection>(in.connection);
  session::ControlIoPort port(session::new_control_io(
      connection_closer, queues.outgoing, session::OpenRequestSender(requests), *in.scope));
  requests.reset();  // the port's sender is the queue's only one

  auto ctl = std::make_shared<control::ControlSession>();
  ctl->epoch = port.io().epoch;
  if (in.continued) {
    // The authenticator that holds the proven verdict.
    if (in.continued->pin_auth) ctl->auth.emplace(*in.continued->pin_auth);
  } else if (in.auth) {
    const auto remote = peer.value_or(session::IpAddress{});
    std::optional<std::span<const std::uint8_t>> fp_bytes;
    if (client_key) fp_bytes = std::span<const std::uint8_t>(client_key->bytes);
    ctl->auth.emplace(
        control::pin_auth_for(in.auth, control::limiter_peer_key(fp_bytes, remote, in.relay)));
  }
  // The viewer's input flows once the session is active (the stand-in's activation sets both).
  auto authenticated = std::make_shared<std::atomic<bool>>(false);
  auto active = in.active ? in.active : std::make_shared<std::atomic<bool>>(false);
  // The session's file transfer: its Files streams, and the file-job messages of the
  // control stream once the session is active. It ends with this call, whatever the end.
  SessionFilesSetup files_setup;
  files_setup.account = in.receive_account;
  files_setup.publish = in.files_received;
  if (client_key) files_setup.owner.assign(client_key->bytes.begin(), client_key->bytes.end());
  files_setup.peer = in.connection.remote_address();
  files_setup.session_id = in.current_session ? in.current_session->load() : 0;
  files_setup.outgoing = queues.outgoing;
  files_setup.connection_closed = [connection = in.connection] { return connection.closed(); };
  auto files = std::make_shared<SessionFiles>(std::move(files_setup), *in.scope);
  struct FilesEnd {
    std::shared_ptr<SessionFiles> files;
    ~FilesEnd() { files->end(); }
  } files_end{files};
  // Clipboard streams go to the media side's clipboard hub once it runs; Files streams that
  // the hub does not claim (a clipboard file transfer) go to the session's file jobs.
  auto stream_owners = std::make_shared<LateStreamOwners>();
  SessionStreamsContext streams{in.connection,
                                in.input,
                                authenticated,
                                active,
                                std::make_shared<JoinedStreamOwners>(stream_owners, files),
                                in.floor,
                                in.scope};
  // The floor hears of the session's end on every way out (a repeat does nothing).
  struct FloorSessionEnd {
    std::shared_ptr<GpuFloorShared> board;
    ~FloorSessionEnd() {
      if (board) board->note_session_end();
    }
  } floor_end{in.floor};
  (void)in.scope->spawn(accept_session_streams(streams));

  // 6. The session's media side: its services for the control-stream task.
  const std::uint64_t id = in.current_session ? in.current_session->load() : 0;
  SessionMediaContext media{in.connection,
                            *ctl,
                            in.settings,
                            *in.scope,
                            in.agent_commands,
                            in.slots,
                            in.records,
                            client_key,
                            id,
                            [&, id] {
                              authenticated->store(true, std::memory_order_release);
                              active->store(true, std::memory_order_release);
                              if (in.registry && id) in.registry->mark_session_active(id);
                              if (in.floor) in.floor->note_session_start();
                            },
                            &port,
                            in.metrics,
                            in.pin_failures,
                            files,
                            port.io().outgoing,
                            stream_owners};
  media.relay_path = in.relay_path;
  media.relay_session_id = in.relay_session_id;
  media.port_mapping = in.port_mapping;
  std::unique_ptr<SessionMediaRun> run;
  if (in.media) {
    auto started = in.media(media);
    if (!started) {
      // A media side that failed after marking the session active leaves it inactive: the
      // waiting connections are then closed for the failure, not turned away as "busy".
      active->store(false, std::memory_order_release);
      co_return std::unexpected(std::move(started.error()));
    }
    run = std::move(*started);
  } else {
    run = stand_in_media_run(media);
  }

  // 7. The agent's encoder: its header decides the codec and long-term references that the
  // Capabilities announce, so an agent still starting it gets a short wait.
  EncoderWait encoder{
      in.connection,
      in.notices,
      in.idle ? *in.idle
              : IdleNoticeContext{in.slots ? in.slots : std::make_shared<IdleSlots>(),
                                  in.records ? in.records : std::make_shared<AgentRecords>(),
                                  std::make_shared<std::atomic<bool>>(false),
                                  std::make_shared<std::atomic<bool>>(false), std::nullopt},
      in.idle_counters,
      in.shutdown,
      encoder_wait_duration(in.settings)};
  const auto stored_header = [&] {
    std::lock_guard lock(encoder.context.slots->mutex);
    return encoder.context.slots->header;
  };
  const auto header_at_media_start = stored_header();
  const auto waited = co_await wait_for_agent_encoder(encoder);
  if (waited == EncoderWaitEnd::ConnectionLost || waited == EncoderWaitEnd::Stopped) {
    active->store(false, std::memory_order_release);
    co_await run->stop();
    if (in.report) *in.report = run->report();
    co_return waited == EncoderWaitEnd::Stopped ? SessionOutcome::Stopped
                                                : SessionOutcome::ConnectionLost;
  }

  // The media side took the stored header when it started; one that came during the wait
  // reaches it now, as if it had come before.
  if (auto header = stored_header(); header && header != header_at_media_start)
    (void)run->services().handle_agent_event(control::AgentNotice(std::move(*header)),
                                             zv::mono_now_ns());

  // 8. The session runs in the control-stream task.
  control::ControlStart start;
  // The announcement follows the encoder's newest parameter sets; the clipboard is announced
  // with its configured direction, file transfer (and its resumable jobs) when there is an
  // account to receive for.
  auto announced =
      session_announcement(in.host, stored_header(), in.settings, in.receive_account != nullptr,
                           in.records && encoder_down(in.records->encoder_unavailable));
  if (in.continued && in.continued->fsm) {
    // The viewer of a continued session already holds the announcement its pre-authentication
    // sent; a change since then is only told here.
    warn_if_announcement_changed(in.continued->settings, announced);
    start.machine = control::HandedOverMachine{
        std::move(*in.continued->fsm), session::event::Recv{std::move(in.continued->auth_response)},
        std::move(in.continued->unparsed)};
  } else {
    control::NewMachine machine;
    machine.settings = std::move(announced);
    machine.clipboard_direction = static_cast<std::uint32_t>(in.settings.clipboard.direction);
    // The directions files may take, when the host receives any.
    if (in.receive_account)
      machine.file_direction = static_cast<std::uint32_t>(in.settings.files.direction);
    machine.configured_fps = in.settings.video.fps;
    start.machine = std::move(machine);
  }
  start.bytes = queues.inbound.shared();
  start.notices = in.notices;
  start.disconnect = handle.signal();
  start.run_deadline = in.run_deadline;
  auto outcome =
      co_await control::run_control_stream(*ctl, run->services(), port, std::move(start));
  active->store(false, std::memory_order_release);
  co_await run->stop();
  if (in.report) *in.report = run->report();
  ZV_DEBUG(kSessionHandlerLog, "control-стрим сессии завершён",
           text("outcome", control::describe(outcome)));

  const bool stopping = in.shutdown && in.shutdown->load(std::memory_order_acquire);
  if (auto* closed = std::get_if<control::outcome::Closed>(&outcome)) {
    if (closed->code != 0) co_return std::unexpected(closed_error(closed->code, closed->reason));
    co_return SessionOutcome::SessionClosed;
  }
  if (std::holds_alternative<control::outcome::ConnectionLost>(outcome) ||
      std::holds_alternative<control::outcome::OutputFailed>(outcome))
    co_return stopping ? SessionOutcome::Stopped : SessionOutcome::ConnectionLost;
  co_return stopping ? SessionOutcome::Stopped : SessionOutcome::SessionClosed;
}

}  // namespace zv::host::service
