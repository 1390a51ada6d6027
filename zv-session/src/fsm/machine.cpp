// The machine itself: event dispatch, timers and keep-alive, refusals, resumption and
// the viewer-side handlers.

#include <array>

#include "fsm/util.hpp"
#include "zv/app/log.hpp"
#include "zv/identity/secret.hpp"
#include "zv/session/fsm.hpp"

namespace zv::session {

std::string_view state_name(SessionState state) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "Idle",
      "ClientAwaitHelloAck",
      "ClientAwaitHostCapabilities",
      "ClientAwaitAuthChallenge",
      "ClientAwaitAuthResult",
      "ClientAwaitDisplayList",
      "ClientAwaitSessionConfig",
      "ClientActive",
      "ClientDetached",
      "HostAwaitHello",
      "HostAwaitClientCapabilities",
      "HostAwaitAuthResponse",
      "HostAwaitSessionConfigRequest",
      "HostActive",
      "HostDetached",
      "Closed",
  };
  const auto i = static_cast<std::size_t>(state);
  return i < kNames.size() ? kNames[i] : std::string_view{"?"};
}

std::string_view event_name(const SessionEvent& event) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Start",        "Recv",           "RecvPing",      "RecvPong",           "Tick",
      "RequestClose", "ConnectionLost", "ResumeAttempt", "EarlyConfigRequest",
  };
  static_assert(std::variant_size_v<SessionEvent> == kNames.size());
  return kNames[event.index()];
}

SessionFsm::SessionFsm(SessionRole role, SessionSettings settings,
                       std::unique_ptr<Authenticator> authenticator)
    : role_(role), settings_(std::move(settings)), authenticator_(std::move(authenticator)) {
  if (!authenticator_) authenticator_ = std::make_unique<NoAuth>();
  if (role_ == SessionRole::Host) session_id_ = settings_.session_id;
}

SessionFsm new_host_fsm(SessionSettings settings, std::unique_ptr<Authenticator> authenticator) {
  return SessionFsm(SessionRole::Host, std::move(settings), std::move(authenticator));
}

SessionFsm new_client_fsm(SessionSettings settings, std::unique_ptr<Authenticator> authenticator) {
  return SessionFsm(SessionRole::Client, std::move(settings), std::move(authenticator));
}

PinProofBinding pin_proof_binding(const SessionFsm& fsm) {
  const auto& own = fsm.settings();
  if (fsm.role() == SessionRole::Host) {
    return PinProofBinding{fsm.peer_nonce(), own.nonce, fsm.peer_device_id(), own.device_id,
                           fsm.session_id()};
  }
  return PinProofBinding{own.nonce, fsm.peer_nonce(), own.device_id, fsm.peer_device_id(),
                         fsm.session_id()};
}

std::uint64_t SessionFsm::elapsed_since(std::uint64_t t) const noexcept {
  const std::uint64_t c = now();
  return c >= t ? c - t : 0;
}

// ---- dispatch ----

FsmActions SessionFsm::step(SessionEvent event) {
  const SessionState before = state_;
  if (auto* ping = std::get_if<event::RecvPing>(&event)) {
    if (state_ == SessionState::Idle) return flow_violation(event_name(event), before);
    return on_ping(*ping);
  }
  if (std::holds_alternative<event::RecvPong>(event)) {
    if (state_ == SessionState::Idle) return flow_violation(event_name(event), before);
    if (active()) timers_.phase_at = now();
    return {};
  }
  if (auto* tick = std::get_if<event::Tick>(&event)) return on_tick(tick->now_ns);
  if (auto* lost = std::get_if<event::ConnectionLost>(&event))
    return on_connection_lost(lost->at_ns);

  if (state_ == SessionState::Closed) return {};
  if (std::holds_alternative<event::Start>(event) && state_ == SessionState::Idle)
    return on_start();

  if (auto* recv = std::get_if<event::Recv>(&event)) {
    if (const auto* error = std::get_if<proto::Error>(&recv->message)) peer_error_ = *error;
    if (state_ != SessionState::Idle && state_ != SessionState::ClientDetached &&
        state_ != SessionState::HostDetached) {
      return on_message(before, recv->message);
    }
  } else if (std::holds_alternative<event::EarlyConfigRequest>(event)) {
    if (state_ == SessionState::ClientAwaitAuthResult) return send_early_config_request();
    return {};
  } else if (auto* close = std::get_if<event::RequestClose>(&event)) {
    return close_request(close->reason);
  } else if (auto* resume = std::get_if<event::ResumeAttempt>(&event)) {
    if (state_ == SessionState::ClientDetached || state_ == SessionState::HostDetached) {
      return on_resume_attempt(*resume);
    }
  }
  return flow_violation(event_name(event), before);
}

FsmActions SessionFsm::on_message(SessionState before, const proto::ControlMessage& m) {
  using S = SessionState;
  if (active()) return on_active_message(m);
  switch (state_) {
    case S::ClientAwaitHelloAck:
      if (auto* v = std::get_if<proto::HelloAck>(&m)) return on_hello_ack(*v);
      break;
    case S::ClientAwaitHostCapabilities:
    case S::HostAwaitClientCapabilities:
      if (auto* v = std::get_if<proto::Capabilities>(&m)) return on_capabilities(*v);
      break;
    case S::ClientAwaitAuthChallenge:
      if (auto* v = std::get_if<proto::AuthChallenge>(&m)) return on_auth_challenge(*v);
      break;
    case S::ClientAwaitAuthResult:
      if (auto* v = std::get_if<proto::AuthResult>(&m)) return on_auth_result(*v);
      break;
    case S::ClientAwaitDisplayList:
      if (auto* v = std::get_if<proto::DisplayList>(&m)) return on_display_list(*v);
      break;
    case S::ClientAwaitSessionConfig:
      if (auto* v = std::get_if<proto::SessionConfig>(&m)) return on_session_config(*v);
      break;
    case S::HostAwaitHello:
      if (auto* v = std::get_if<proto::Hello>(&m)) return on_hello(*v);
      break;
    case S::HostAwaitAuthResponse:
      if (auto* v = std::get_if<proto::AuthResponse>(&m)) return on_auth_response(*v);
      break;
    case S::HostAwaitSessionConfigRequest:
      if (auto* v = std::get_if<proto::SessionConfigRequest>(&m))
        return on_session_config_request(*v);
      break;
    default:
      break;
  }
  return flow_violation("Recv", before);
}

FsmActions SessionFsm::on_start() {
  timers_.started_at = now();
  if (role_ == SessionRole::Host) {
    state_ = SessionState::HostAwaitHello;
    return {};
  }
  state_ = SessionState::ClientAwaitHelloAck;
  proto::Hello hello;
  hello.proto_ver = settings_.proto_version;
  hello.device_id = settings_.device_id;
  hello.nonce_c = settings_.nonce;
  hello.client_name = settings_.name;
  hello.client_version = settings_.version;
  hello.os = settings_.os;
  hello.t1_ns = now();
  FsmActions out;
  out.push_back(detail::send_message(std::move(hello)));
  out.push_back(detail::send_message(build_capabilities()));
  return out;
}

FsmActions SessionFsm::on_ping(const event::RecvPing& ping) {
  timers_.clock = std::max(now(), ping.received_ns);
  if (active()) timers_.phase_at = now();
  if (!ping.reply) return {};
  PongFrame pong{ping.flags, ping.seq, ping.t1_ns, ping.received_ns, ping.received_ns, epoch_ns_};
  FsmActions out;
  out.push_back(action::Send{kChannelControl, encode_pong(pong)});
  return out;
}

FsmActions SessionFsm::on_connection_lost(std::uint64_t at_ns) {
  switch (state_) {
    case SessionState::ClientActive:
      state_ = SessionState::ClientDetached;
      timers_.detached_at = at_ns;
      return {};
    case SessionState::HostActive:
      state_ = SessionState::HostDetached;
      timers_.detached_at = at_ns;
      return {};
    case SessionState::Closed:
      return {};
    default:
      return terminate();
  }
}

// ---- timers ----

FsmActions SessionFsm::on_tick(std::uint64_t now_ns) {
  using S = SessionState;
  timers_.clock = now_ns;
  const auto handshake_expired = [this](std::uint64_t phase_limit) {
    if (!timers_.started_at && !timers_.phase_at) return false;
    const std::uint64_t phase_ref = timers_.phase_at ? *timers_.phase_at : *timers_.started_at;
    if (elapsed_since(phase_ref) >= phase_limit) return true;
    return timers_.started_at && elapsed_since(*timers_.started_at) >= kHandshakeLimitNs;
  };
  bool handshake_timeout = false;
  switch (state_) {
    case S::Idle:
    case S::Closed:
      return {};
    case S::ClientAwaitHelloAck:
    case S::HostAwaitHello:
      handshake_timeout =
          timers_.started_at && elapsed_since(*timers_.started_at) >= kShortPhaseLimitNs;
      break;
    case S::ClientAwaitAuthChallenge:
    case S::ClientAwaitAuthResult:
    case S::HostAwaitAuthResponse:
      handshake_timeout = handshake_expired(kAuthPhaseLimitNs);
      break;
    case S::ClientAwaitHostCapabilities:
    case S::ClientAwaitDisplayList:
    case S::ClientAwaitSessionConfig:
    case S::HostAwaitClientCapabilities:
    case S::HostAwaitSessionConfigRequest:
      handshake_timeout = handshake_expired(kShortPhaseLimitNs);
      break;
    case S::ClientActive:
    case S::HostActive:
      if (timers_.phase_at && elapsed_since(*timers_.phase_at) >= kIdleLimitNs) {
        return close_with(detail::code_of(proto::ErrorCode::IdleTimeout), "idle timeout",
                          std::nullopt);
      }
      return keep_alive();
    case S::ClientDetached:
    case S::HostDetached:
      if (timers_.detached_at && elapsed_since(*timers_.detached_at) >= kDetachedLimitNs) {
        return close_with(detail::code_of(proto::ErrorCode::IdleTimeout), "detached window expired",
                          std::nullopt);
      }
      return {};
  }
  if (handshake_timeout) {
    return close_with(detail::code_of(proto::ErrorCode::HandshakeTimeout), "handshake timeout",
                      std::nullopt);
  }
  return {};
}

FsmActions SessionFsm::keep_alive() {
  const bool fast =
      timers_.activated_at && elapsed_since(*timers_.activated_at) < kFastKeepalivePeriodNs;
  const std::uint64_t interval = fast ? kFastKeepaliveNs : kSlowKeepaliveNs;
  if (timers_.last_ping_at && elapsed_since(*timers_.last_ping_at) < interval) return {};
  timers_.last_ping_at = now();
  const std::uint16_t seq = ping_seq_++;
  FsmActions out;
  out.push_back(action::Send{kChannelControl,
                             encode_ping(PingFrame{kKeepalivePingFlags, seq, now(), epoch_ns_})});
  return out;
}

// ---- refusals, close and resumption ----

FsmActions SessionFsm::terminate() {
  state_ = SessionState::Closed;
  FsmActions out;
  out.push_back(action::Terminated{});
  return out;
}

FsmActions SessionFsm::close_with(std::uint32_t code, std::string reason,
                                  std::optional<proto::Error> error) {
  state_ = SessionState::Closed;
  FsmActions out;
  if (error) out.push_back(detail::send_message(std::move(*error)));
  out.push_back(action::Close{code, std::move(reason)});
  out.push_back(action::Terminated{});
  return out;
}

FsmActions SessionFsm::flow_violation(std::string_view event, SessionState before) {
  proto::Error error;
  error.code = detail::code_of(proto::ErrorCode::FlowViolation);
  error.severity = 1;
  error.message = fmt::format("сообщение {} недопустимо в состоянии {}", event, state_name(before));
  error.detail_key = "flow.violation";
  return close_with(error.code, "flow violation", std::move(error));
}

FsmActions SessionFsm::close_request(std::uint8_t reason) {
  proto::Bye bye;
  bye.reason = reason;
  state_ = SessionState::Closed;
  FsmActions out;
  out.push_back(detail::send_message(std::move(bye)));
  out.push_back(action::Close{0, "user requested close"});
  out.push_back(action::Terminated{});
  return out;
}

std::optional<FsmActions> SessionFsm::check_major_version(std::uint32_t peer_version) {
  const std::uint32_t peer = std::min<std::uint32_t>(peer_version, 0xFFFF);
  const std::uint32_t own_major = settings_.proto_version >> 8;
  const std::uint32_t peer_major = peer >> 8;
  if (own_major == peer_major) {
    negotiated_minor_ = static_cast<std::uint8_t>(
        std::min<std::uint32_t>(settings_.proto_version & 0xFF, peer & 0xFF));
    return std::nullopt;
  }
  proto::Error error;
  error.code = detail::code_of(proto::ErrorCode::ProtocolVersionUnsupported);
  error.severity = 1;
  error.message =
      fmt::format("нет общей major-версии: локальная {}, у пира {}", own_major, peer_major);
  error.detail_key = "version.unsupported";
  error.min_supported_ver = own_major;
  error.max_supported_ver = own_major;
  return close_with(error.code, "major version mismatch", std::move(error));
}

FsmActions SessionFsm::on_resume_attempt(const event::ResumeAttempt& attempt) {
  const bool ok = resume_ && resume_->session_id == attempt.session_id &&
                  identity::constant_time_equal(resume_->token, attempt.token);
  if (!ok) {
    ZV_WARN(detail::kFsmTarget, "resume без совпавшего токена — отказ",
            app::log::field("session_id_len", attempt.session_id.size()),
            app::log::field("token_len", attempt.token.size()));
    return close_with(detail::code_of(proto::ErrorCode::NotAuthenticated), "resume token mismatch",
                      std::nullopt);
  }
  resume_.reset();
  state_ = role_ == SessionRole::Client ? SessionState::ClientActive : SessionState::HostActive;
  timers_.detached_at.reset();
  timers_.phase_at = now();
  FsmActions out;
  out.push_back(action::Resumed{});
  out.push_back(action::Activated{});
  return out;
}

// ---- viewer side ----

FsmActions SessionFsm::on_hello_ack(const proto::HelloAck& ack) {
  timers_.phase_at = now();
  if (auto refused = check_major_version(ack.proto_ver)) return std::move(*refused);
  peer_proto_version_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(ack.proto_ver, 0xFFFF));
  peer_device_id_ = ack.host_device_id;
  peer_nonce_ = ack.nonce_h;
  session_id_ = ack.session_id;
  received_session_id_ = ack.session_id;
  state_ = SessionState::ClientAwaitHostCapabilities;
  return {};
}

FsmActions SessionFsm::on_auth_challenge(const proto::AuthChallenge& challenge) {
  timers_.phase_at = now();
  const PinProofBinding binding = pin_proof_binding(*this);
  proto::AuthResponse response = authenticator_->respond(challenge, binding);
  challenge_ = challenge;
  state_ = SessionState::ClientAwaitAuthResult;
  FsmActions out;
  out.push_back(detail::send_message(std::move(response)));
  return out;
}

FsmActions SessionFsm::on_auth_result(const proto::AuthResult& result) {
  timers_.phase_at = now();
  auth_result_ = result;
  if (!result.ok) return terminate();
  permissions_ = result.permissions;
  state_ = SessionState::ClientAwaitDisplayList;
  return {};
}

proto::SessionConfigRequest SessionFsm::build_config_request() const {
  proto::SessionConfigRequest request = limits_.config_request;
  request.preferred = settings_.decode;
  request.bitrate_hint_bps =
      (common_features_ & FEAT_BITRATE_HINT) != 0 ? limits_.bitrate_hint_bps : 0;
  return request;
}

FsmActions SessionFsm::on_display_list(const proto::DisplayList& list) {
  timers_.phase_at = now();
  display_list_ = list;
  state_ = SessionState::ClientAwaitSessionConfig;
  if (config_request_sent_) return {};
  config_request_sent_ = true;
  FsmActions out;
  out.push_back(detail::send_message(build_config_request()));
  return out;
}

FsmActions SessionFsm::send_early_config_request() {
  if (role_ != SessionRole::Client || (common_features_ & FEAT_EARLY_CONFIG) == 0 ||
      config_request_sent_)
    return {};
  config_request_sent_ = true;
  ZV_DEBUG(detail::kFsmTarget, "SessionConfigRequest отправлен вслед за AuthResponse");
  FsmActions out;
  out.push_back(detail::send_message(build_config_request()));
  return out;
}

FsmActions SessionFsm::on_session_config(const proto::SessionConfig& config) {
  timers_.phase_at = now();
  epoch_ns_ = config.epoch_ns;
  session_config_ = config;
  state_ = SessionState::ClientActive;
  timers_.activated_at = now();
  timers_.last_ping_at.reset();
  FsmActions out;
  out.push_back(action::OpenStream{kChannelInput});
  out.push_back(action::Activated{});
  return out;
}

}  // namespace zv::session
