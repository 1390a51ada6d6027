#pragma once
// The handshake and liveness state machine of one viewer session, for both ends of the
// Control stream. It performs no I/O and reads no clock: its owner feeds it events (each
// carrying the times it needs) and carries out the actions it returns, in order.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zv/proto/control.hpp"
#include "zv/proto/messages.hpp"
#include "zv/session/pin.hpp"

namespace zv::session {

enum class SessionRole : std::uint8_t { Client = 0, Host = 1 };

enum class SessionState : std::uint8_t {
  Idle = 0,
  ClientAwaitHelloAck = 1,
  ClientAwaitHostCapabilities = 2,
  ClientAwaitAuthChallenge = 3,
  ClientAwaitAuthResult = 4,
  ClientAwaitDisplayList = 5,
  ClientAwaitSessionConfig = 6,
  ClientActive = 7,
  ClientDetached = 8,
  HostAwaitHello = 9,
  HostAwaitClientCapabilities = 10,
  HostAwaitAuthResponse = 11,
  HostAwaitSessionConfigRequest = 12,
  HostActive = 13,
  HostDetached = 14,
  Closed = 15,
};

// "HostAwaitHello" and so on.
std::string_view state_name(SessionState state);

// ---- channels, feature bits and the fixed values of the session configuration ----

inline constexpr std::uint8_t kChannelInput = 1;
inline constexpr std::uint8_t kChannelControl = 2;
inline constexpr std::uint8_t kChannelCursorShape = 6;

inline constexpr std::uint64_t kMandatoryFeatures = 0x6b;  // bits 0, 1, 3, 5 and 6
inline constexpr std::uint64_t FEAT_LTR = std::uint64_t{1} << 9;
inline constexpr std::uint64_t FEAT_AVC444_RECOMBINE = std::uint64_t{1} << 13;
inline constexpr std::uint64_t FEAT_MULTI_DISPLAY = std::uint64_t{1} << 23;
inline constexpr std::uint64_t FEAT_EARLY_CONFIG = std::uint64_t{1} << 53;
inline constexpr std::uint64_t FEAT_BITRATE_HINT = std::uint64_t{1} << 56;
inline constexpr std::uint64_t FEAT_CLIPBOARD_FILE_LIMITS = std::uint64_t{1} << 57;

inline constexpr std::uint32_t kDefaultMaxBitrateBps = 20'000'000;
inline constexpr std::uint32_t kDefaultMaxFps = 60;
inline constexpr std::uint32_t kMinBitrateHintBps = 1'000'000;
inline constexpr std::uint32_t kDefaultStreamWidth = 1920;
inline constexpr std::uint32_t kDefaultStreamHeight = 1080;
inline constexpr std::uint32_t kDefaultSlices = 4;
inline constexpr std::uint32_t kLtrSlots = 2;
inline constexpr std::uint32_t kIntraRefreshMs = 5000;
inline constexpr std::uint32_t kMtuHint = 1200;
inline constexpr std::uint32_t kAssemblyDeadlineMs = 10;
inline constexpr std::uint32_t kKeepaliveMs = 20000;

// Timer limits, in nanoseconds of the owner's monotonic clock.
inline constexpr std::uint64_t kSecondNs = 1'000'000'000;
inline constexpr std::uint64_t kShortPhaseLimitNs = 2 * kSecondNs;
inline constexpr std::uint64_t kAuthPhaseLimitNs = 20 * kSecondNs;
inline constexpr std::uint64_t kHandshakeLimitNs = 30 * kSecondNs;
inline constexpr std::uint64_t kIdleLimitNs = 65 * kSecondNs;
inline constexpr std::uint64_t kDetachedLimitNs = 30 * kSecondNs;
inline constexpr std::uint64_t kFastKeepaliveNs = 5 * kSecondNs;
inline constexpr std::uint64_t kFastKeepalivePeriodNs = 60 * kSecondNs;
inline constexpr std::uint64_t kSlowKeepaliveNs = 20 * kSecondNs;

// ---- events ----

namespace event {
struct Start {};
struct Recv {
  proto::ControlMessage message;
};
struct RecvPing {
  std::uint64_t t1_ns = 0;
  std::uint64_t received_ns = 0;  // local receive time
  std::uint16_t seq = 0;
  bool reply = false;  // answer with a Pong
  std::uint8_t flags = 0;
};
struct RecvPong {};
struct Tick {
  std::uint64_t now_ns = 0;
};
struct RequestClose {
  std::uint8_t reason = 0;
};
struct ConnectionLost {
  std::uint64_t at_ns = 0;
};
struct ResumeAttempt {
  Bytes session_id;
  Bytes token;
};
struct EarlyConfigRequest {};
}  // namespace event

using SessionEvent = std::variant<event::Start, event::Recv, event::RecvPing, event::RecvPong,
                                  event::Tick, event::RequestClose, event::ConnectionLost,
                                  event::ResumeAttempt, event::EarlyConfigRequest>;

// "Start", "Recv", "RecvPing", ...
std::string_view event_name(const SessionEvent& event);

// ---- actions ----

namespace action {
// Write these bytes (one control envelope or one hot-path message) to the stream.
struct Send {
  std::uint8_t channel = kChannelControl;
  Bytes bytes;
  friend bool operator==(const Send&, const Send&) = default;
};
// Open this side's stream of the channel.
struct OpenStream {
  std::uint8_t channel = 0;
  friend bool operator==(const OpenStream&, const OpenStream&) = default;
};
// Close the connection with this application code and reason.
struct Close {
  std::uint32_t code = 0;
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
struct Resumed {
  friend bool operator==(const Resumed&, const Resumed&) = default;
};
struct Activated {
  friend bool operator==(const Activated&, const Activated&) = default;
};
// The machine entered Closed; the owner ends the session.
struct Terminated {
  friend bool operator==(const Terminated&, const Terminated&) = default;
};
}  // namespace action

// The alternatives are in the order of their tags 0 to 5.
using FsmAction = std::variant<action::Send, action::OpenStream, action::Close, action::Resumed,
                               action::Activated, action::Terminated>;
using FsmActions = std::vector<FsmAction>;

// ---- settings and owner-set values ----

// This side's description, copied into the machine at creation.
struct SessionSettings {
  Bytes device_id;
  std::string name;
  std::string version;
  std::string os;
  std::vector<proto::CodecProfile> encode;
  std::vector<proto::CodecProfile> decode;
  Bytes nonce;       // this side's handshake nonce
  Bytes session_id;  // host: the id it assigns to the session
  std::uint64_t features = 0;
  std::uint16_t proto_version = 0;  // major in the high byte, minor in the low byte
};

// Values the owner sets after creating the machine and that the handshake reads.
struct SessionLimits {
  std::uint32_t max_bitrate_bps = kDefaultMaxBitrateBps;
  std::uint32_t max_fps = kDefaultMaxFps;
  std::uint32_t clipboard_directions = 0;
  std::uint32_t clipboard_max_inline_bytes = 0;
  std::uint32_t clipboard_max_file_entries = 0;
  std::uint64_t clipboard_max_file_group_bytes = 0;
  std::uint32_t files_directions = 0;
  std::uint32_t files_max_concurrent_jobs = 0;
  std::uint32_t clipboard_max_format_bytes = 0;
  // Client role only.
  bool clipboard_sync_off = false;
  std::uint32_t bitrate_hint_bps = 0;
  // Client role: the fields of the SessionConfigRequest other than `preferred` and
  // `bitrate_hint_bps`, which the machine fills in (all zero unless set).
  proto::SessionConfigRequest config_request;
};

// Stored credentials against which a resumption is compared.
struct ResumeCredentials {
  Bytes session_id;
  Bytes token;
};

// The bitrate the host chose for the session.
struct BitrateChoice {
  bool set = false;
  std::uint32_t max = 0;
  std::uint32_t hint = 0;  // the honoured hint, raised to 1 Mbit/s; 0 when not honoured
  std::uint32_t target = 0;
  friend bool operator==(const BitrateChoice&, const BitrateChoice&) = default;
};

// The machine's stored times (nanoseconds of the owner's clock).
struct FsmTimers {
  std::optional<std::uint64_t> clock;
  std::optional<std::uint64_t> started_at;
  std::optional<std::uint64_t>
      phase_at;  // last handshake step; in the active states the last activity
  std::optional<std::uint64_t> detached_at;
  std::optional<std::uint64_t> last_ping_at;
  std::optional<std::uint64_t> activated_at;
};

class SessionFsm {
 public:
  SessionFsm(SessionRole role, SessionSettings settings,
             std::unique_ptr<Authenticator> authenticator);

  // One event in, the actions to carry out in order. Never fails: refusals are actions and
  // a move to Closed.
  FsmActions step(SessionEvent event);

  SessionRole role() const noexcept { return role_; }
  SessionState state() const noexcept { return state_; }
  const SessionSettings& settings() const noexcept { return settings_; }
  const FsmTimers& timers() const noexcept { return timers_; }
  std::uint16_t ping_seq() const noexcept { return ping_seq_; }

  SessionLimits& limits() noexcept { return limits_; }
  const SessionLimits& limits() const noexcept { return limits_; }
  void set_display_list(proto::DisplayList list) { display_list_ = std::move(list); }
  const proto::DisplayList& display_list() const noexcept { return display_list_; }
  void set_resume(std::optional<ResumeCredentials> resume) { resume_ = std::move(resume); }
  const std::optional<ResumeCredentials>& resume() const noexcept { return resume_; }

  // Peer values learnt during the handshake.
  const Bytes& peer_device_id() const noexcept { return peer_device_id_; }
  const Bytes& peer_nonce() const noexcept { return peer_nonce_; }
  const Bytes& received_session_id() const noexcept { return received_session_id_; }
  std::uint16_t peer_proto_version() const noexcept { return peer_proto_version_; }
  std::uint64_t peer_features() const noexcept { return peer_features_; }
  const std::optional<proto::Capabilities>& peer_capabilities() const noexcept {
    return peer_capabilities_;
  }

  // The session id bound into the PIN proof (the host's own; the client's from HelloAck).
  const Bytes& session_id() const noexcept { return session_id_; }
  std::uint8_t negotiated_minor() const noexcept { return negotiated_minor_; }
  std::uint64_t common_features() const noexcept { return common_features_; }

  Authenticator& authenticator() noexcept { return *authenticator_; }
  // The challenge the host sent, or the one the client received.
  const std::optional<proto::AuthChallenge>& challenge() const noexcept { return challenge_; }
  std::uint64_t permissions() const noexcept { return permissions_; }

  std::uint64_t epoch_ns() const noexcept { return epoch_ns_; }
  const BitrateChoice& bitrate() const noexcept { return bitrate_; }
  const std::optional<proto::CodecProfile>& chosen_profile() const noexcept {
    return chosen_profile_;
  }
  std::uint32_t ltr_slots() const noexcept { return ltr_slots_; }

  // Client role.
  bool config_request_sent() const noexcept { return config_request_sent_; }
  // The last AuthResult received (a refusal's code and text for the viewer to show).
  const std::optional<proto::AuthResult>& auth_result() const noexcept { return auth_result_; }
  // The SessionConfig received from the host.
  const std::optional<proto::SessionConfig>& session_config() const noexcept {
    return session_config_;
  }
  // The last Error the peer sent (a refusal's code and text), in any state.
  const std::optional<proto::Error>& peer_error() const noexcept { return peer_error_; }

  // This side's Capabilities message.
  proto::Capabilities build_capabilities() const;

 private:
  bool active() const noexcept {
    return state_ == SessionState::ClientActive || state_ == SessionState::HostActive;
  }
  std::uint64_t now() const noexcept { return timers_.clock.value_or(0); }
  std::uint64_t elapsed_since(std::uint64_t t) const noexcept;

  FsmActions on_ping(const event::RecvPing& ping);
  FsmActions on_tick(std::uint64_t now_ns);
  FsmActions on_connection_lost(std::uint64_t at_ns);
  FsmActions on_start();
  FsmActions on_message(SessionState before, const proto::ControlMessage& message);
  FsmActions on_resume_attempt(const event::ResumeAttempt& attempt);
  FsmActions keep_alive();

  // Refusals; each moves to Closed.
  FsmActions flow_violation(std::string_view event, SessionState before);
  FsmActions close_request(std::uint8_t reason);
  FsmActions terminate();
  FsmActions close_with(std::uint32_t code, std::string reason, std::optional<proto::Error> error);
  // Major-version check of a Hello or HelloAck; a refusal's actions, or nothing to go on.
  std::optional<FsmActions> check_major_version(std::uint32_t peer_version);

  // Client side.
  FsmActions on_hello_ack(const proto::HelloAck& ack);
  FsmActions on_auth_challenge(const proto::AuthChallenge& challenge);
  FsmActions on_auth_result(const proto::AuthResult& result);
  FsmActions on_display_list(const proto::DisplayList& list);
  FsmActions send_early_config_request();
  FsmActions on_session_config(const proto::SessionConfig& config);
  proto::SessionConfigRequest build_config_request() const;

  // Host side, and the capability intersection both sides share.
  FsmActions on_hello(const proto::Hello& hello);
  FsmActions on_capabilities(const proto::Capabilities& caps);
  FsmActions on_auth_response(const proto::AuthResponse& response);
  FsmActions on_session_config_request(const proto::SessionConfigRequest& request);
  FsmActions on_active_message(const proto::ControlMessage& message);

  SessionRole role_;
  SessionState state_ = SessionState::Idle;
  SessionSettings settings_;
  FsmTimers timers_;
  std::uint16_t ping_seq_ = 0;

  Bytes peer_device_id_;
  Bytes peer_nonce_;
  Bytes received_session_id_;
  std::uint16_t peer_proto_version_ = 0;
  std::uint64_t peer_features_ = 0;
  std::optional<proto::Capabilities> peer_capabilities_;

  Bytes session_id_;
  std::uint8_t negotiated_minor_ = 0;
  std::uint64_t common_features_ = 0;

  std::unique_ptr<Authenticator> authenticator_;
  std::optional<proto::AuthChallenge> challenge_;
  std::uint64_t permissions_ = 0;

  proto::DisplayList display_list_;
  std::optional<ResumeCredentials> resume_;
  std::uint64_t epoch_ns_ = 0;
  BitrateChoice bitrate_;
  std::optional<proto::CodecProfile> chosen_profile_;
  std::uint32_t ltr_slots_ = 0;
  SessionLimits limits_;

  bool config_request_sent_ = false;
  std::optional<proto::AuthResult> auth_result_;
  std::optional<proto::SessionConfig> session_config_;
  std::optional<proto::Error> peer_error_;
};

// A host machine in Idle with the given authenticator (NoAuth, or a PinAuth clone).
SessionFsm new_host_fsm(SessionSettings settings, std::unique_ptr<Authenticator> authenticator);
// A viewer machine in Idle; its authenticator answers the host's challenge.
SessionFsm new_client_fsm(SessionSettings settings, std::unique_ptr<Authenticator> authenticator);

inline FsmActions fsm_step(SessionFsm& fsm, SessionEvent event) {
  return fsm.step(std::move(event));
}

// The values the PIN proof is bound to, as this machine knows them.
PinProofBinding pin_proof_binding(const SessionFsm& fsm);

// The host profile for the first (codec, chroma) pair, in the order of preference, that both
// lists hold; nothing when none is common.
std::optional<proto::CodecProfile> choose_common_profile(
    std::span<const proto::CodecProfile> host_encode,
    std::span<const proto::CodecProfile> viewer_preferred);

// "2/1,1/1": codec and chroma of each profile.
std::string format_profile_list(std::span<const proto::CodecProfile> profiles);

// ---- Control-stream frames ----

inline constexpr std::uint8_t kPingTag = 32;
inline constexpr std::uint8_t kPongTag = 33;
inline constexpr std::size_t kPingLen = 24;
inline constexpr std::size_t kPongLen = 40;
// Flags of the keep-alive pings: bit 0 asks for a Pong.
inline constexpr std::uint8_t kPingFlagReply = 0x01;
inline constexpr std::uint8_t kKeepalivePingFlags = 0x03;

struct PingFrame {
  std::uint8_t flags = 0;
  std::uint16_t seq = 0;
  std::uint64_t t1_ns = 0;
  std::uint64_t epoch_ns = 0;
  friend bool operator==(const PingFrame&, const PingFrame&) = default;
};

struct PongFrame {
  std::uint8_t flags = 0;
  std::uint16_t seq = 0;
  std::uint64_t t1_ns = 0;
  std::uint64_t t2_ns = 0;
  std::uint64_t t3_ns = 0;
  std::uint64_t epoch_ns = 0;
  friend bool operator==(const PongFrame&, const PongFrame&) = default;
};

Bytes encode_ping(const PingFrame& ping);
Bytes encode_pong(const PongFrame& pong);
std::optional<PingFrame> decode_ping(std::span<const std::uint8_t> frame);
std::optional<PongFrame> decode_pong(std::span<const std::uint8_t> frame);

// The event for one complete Control-stream frame (a control envelope, a Ping or a Pong)
// received at `received_ns`. A frame that is none of these, or does not decode, gives the
// codec's text.
std::expected<SessionEvent, std::string> event_from_frame(std::span<const std::uint8_t> frame,
                                                          std::uint64_t received_ns);

}  // namespace zv::session
