// The host's handshake handlers, the capability intersection both sides share, the
// choice of the video profile and the session configuration, and the messages of the
// active states.

#include <algorithm>
#include <array>
#include <utility>

#include "fsm/util.hpp"
#include "zv/app/log.hpp"
#include "zv/session/epoch.hpp"
#include "zv/session/fsm.hpp"

namespace zv::session {
namespace {

std::pair<std::int32_t, std::int32_t> pair_of(const proto::CodecProfile& p) {
  return {static_cast<std::int32_t>(p.codec), static_cast<std::int32_t>(p.chroma)};
}

// (codec, chroma) pairs in the order they are preferred.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 6> kProfileOrder = {{
    {2, 2},
    {2, 3},
    {1, 3},
    {3, 1},
    {2, 1},
    {1, 1},
}};

}  // namespace

std::optional<proto::CodecProfile> choose_common_profile(
    std::span<const proto::CodecProfile> host_encode,
    std::span<const proto::CodecProfile> viewer_preferred) {
  for (const auto& wanted : kProfileOrder) {
    const auto is_wanted = [&](const proto::CodecProfile& p) { return pair_of(p) == wanted; };
    const auto host = std::find_if(host_encode.begin(), host_encode.end(), is_wanted);
    if (host == host_encode.end()) continue;
    if (std::any_of(viewer_preferred.begin(), viewer_preferred.end(), is_wanted)) return *host;
  }
  return std::nullopt;
}

std::string format_profile_list(std::span<const proto::CodecProfile> profiles) {
  std::string out;
  for (const auto& p : profiles) {
    if (!out.empty()) out += ',';
    const auto [codec, chroma] = pair_of(p);
    out += fmt::format("{}/{}", codec, chroma);
  }
  return out;
}

proto::Capabilities SessionFsm::build_capabilities() const {
  const bool client = role_ == SessionRole::Client;
  proto::Capabilities c;
  c.features = settings_.features;
  c.encode = settings_.encode;
  c.decode = settings_.decode;
  c.avc444_recombine_shader = client && (settings_.features & FEAT_AVC444_RECOMBINE) != 0;
  c.clipboard_max_inline_bytes = limits_.clipboard_max_inline_bytes;
  c.files_max_concurrent_jobs = limits_.files_max_concurrent_jobs;
  c.clipboard_directions = limits_.clipboard_directions;
  c.clipboard_sync_off = client && limits_.clipboard_sync_off;
  c.files_directions = limits_.files_directions;
  c.clipboard_max_format_bytes = limits_.clipboard_max_format_bytes;
  if (client || (common_features_ & FEAT_CLIPBOARD_FILE_LIMITS) != 0) {
    c.clipboard_max_file_entries = limits_.clipboard_max_file_entries;
    c.clipboard_max_file_group_bytes = limits_.clipboard_max_file_group_bytes;
  }
  return c;
}

FsmActions SessionFsm::on_hello(const proto::Hello& hello) {
  timers_.phase_at = now();
  if (auto refused = check_major_version(hello.proto_ver)) return std::move(*refused);
  peer_proto_version_ =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(hello.proto_ver, 0xFFFF));
  peer_device_id_ = hello.device_id;
  peer_nonce_ = hello.nonce_c;
  state_ = SessionState::HostAwaitClientCapabilities;
  return {};
}

FsmActions SessionFsm::on_capabilities(const proto::Capabilities& caps) {
  timers_.phase_at = now();
  peer_capabilities_ = caps;
  peer_features_ = caps.features;
  std::uint64_t common = peer_features_ & settings_.features;
  if (negotiated_minor_ == 0) common &= ~FEAT_LTR;
  if ((common & kMandatoryFeatures) != kMandatoryFeatures) {
    proto::Error error;
    error.code = detail::code_of(proto::ErrorCode::ProtocolVersionUnsupported);
    error.severity = 1;
    error.message =
        fmt::format("пересечение features не содержит все обязательные биты v1: {:#x}", common);
    error.detail_key = "features.mandatory_missing";
    return close_with(error.code, "missing mandatory v1 features", std::move(error));
  }
  common_features_ = common;
  if (role_ == SessionRole::Client) {
    state_ = SessionState::ClientAwaitAuthChallenge;
    return {};
  }
  state_ = SessionState::HostAwaitAuthResponse;
  proto::AuthChallenge challenge = authenticator_->challenge(pin_proof_binding(*this));
  challenge_ = challenge;

  proto::HelloAck ack;
  ack.proto_ver = settings_.proto_version;
  ack.negotiated_minor = negotiated_minor_;
  ack.session_id = session_id_;
  ack.host_device_id = settings_.device_id;
  ack.nonce_h = settings_.nonce;
  ack.host_name = settings_.name;
  ack.host_version = settings_.version;
  ack.t2_ns = now();
  ack.t3_ns = now();
  FsmActions out;
  out.push_back(detail::send_message(std::move(ack)));
  out.push_back(detail::send_message(build_capabilities()));
  out.push_back(detail::send_message(std::move(challenge)));
  return out;
}

FsmActions SessionFsm::on_auth_response(const proto::AuthResponse& response) {
  timers_.phase_at = now();
  const PinProofBinding binding = pin_proof_binding(*this);
  if (!challenge_) return flow_violation("Recv", SessionState::HostAwaitAuthResponse);
  const proto::AuthChallenge sent = *challenge_;
  VerifyResult verdict = authenticator_->verify(sent, response, binding);
  if (auto* failure = std::get_if<AuthFailure>(&verdict)) {
    proto::AuthResult result;
    result.ok = false;
    result.code = failure->code;
    result.retry_after_ms = failure->retry_after_ms;
    result.message = failure->message;
    state_ = SessionState::Closed;
    FsmActions out;
    out.push_back(detail::send_message(std::move(result)));
    out.push_back(action::Close{failure->code, std::move(failure->message)});
    out.push_back(action::Terminated{});
    return out;
  }
  auto& grant = std::get<AuthGrant>(verdict);
  permissions_ = grant.permissions;
  state_ = SessionState::HostAwaitSessionConfigRequest;
  proto::AuthResult result;
  result.ok = true;
  result.pairing_token = grant.pairing_token.value_or(Bytes{});
  result.permissions = permissions_;
  FsmActions out;
  out.push_back(detail::send_message(std::move(result)));
  out.push_back(detail::send_message(display_list_));
  return out;
}

FsmActions SessionFsm::on_session_config_request(const proto::SessionConfigRequest& request) {
  timers_.phase_at = now();
  auto chosen = choose_common_profile(settings_.encode, request.preferred);
  if (!chosen) {
    ZV_INFO(detail::kFsmTarget,
            "нет общего видеопрофиля (NO_COMMON_CODEC): хост (codec/chroma) против клиента",
            app::log::text("offered", format_profile_list(settings_.encode)),
            app::log::text("announced", format_profile_list(request.preferred)));
    proto::Error error;
    error.code = detail::code_of(proto::ErrorCode::NoCommonCodec);
    error.severity = 1;
    error.message = "нет общего видеопрофиля";
    error.detail_key = "codec.no_common";
    return close_with(error.code, "no common video profile", std::move(error));
  }
  const proto::CodecProfile& p = *chosen;

  const std::uint64_t epoch = apply_epoch_back(now());
  epoch_ns_ = epoch;

  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (p.max_width != 0 && p.max_height != 0) {
    width = p.max_width;
    height = p.max_height;
  } else {
    width = request.width != 0 ? request.width : kDefaultStreamWidth;
    height = request.height != 0 ? request.height : kDefaultStreamHeight;
  }
  if (request.width != 0 && (request.width != width || request.height != height)) {
    // The size of the capture is streamed; there is no scaler.
    ZV_INFO(detail::kFsmTarget,
            "клиент просил другой размер потока: отдаю размер захвата (скейлера нет)",
            app::log::field("requested_width", request.width),
            app::log::field("requested_height", request.height), app::log::field("width", width),
            app::log::field("height", height));
  }

  const std::uint32_t max = limits_.max_bitrate_bps;
  std::uint32_t hint = 0;
  std::uint32_t target = max;
  if ((common_features_ & FEAT_BITRATE_HINT) != 0 && request.bitrate_hint_bps != 0) {
    hint = std::max(request.bitrate_hint_bps, kMinBitrateHintBps);
    target = std::min(max, hint);
  }
  bitrate_ = BitrateChoice{true, max, hint, target};
  chosen_profile_ = p;

  std::uint32_t slots = 0;
  if ((common_features_ & FEAT_LTR) != 0) {
    if (p.codec == proto::CodecKind::Hevc) {
      slots = kLtrSlots;
    } else if (p.codec == proto::CodecKind::H264 && p.ltr_slots >= 2) {
      std::uint32_t viewer_max = 0;
      for (const auto& v : request.preferred) {
        if (pair_of(v) == pair_of(p)) viewer_max = std::max(viewer_max, v.ltr_slots);
      }
      if (viewer_max >= 2) slots = kLtrSlots;
    }
  }
  ltr_slots_ = slots;

  state_ = SessionState::HostActive;
  timers_.activated_at = now();
  timers_.last_ping_at.reset();

  proto::SessionConfig config;
  config.epoch_ns = epoch;
  config.display_id = request.display_id;
  config.chosen = p;
  config.width = width;
  config.height = height;
  config.fps = limits_.max_fps;
  config.slices = (p.max_slices >= 1 && p.max_slices <= 3) ? p.max_slices : kDefaultSlices;
  config.ltr_slots = slots;
  config.intra_refresh_ms = p.intra_refresh ? kIntraRefreshMs : 0;
  config.fec_percent = 0;
  config.target_bitrate_bps = target;
  config.mtu_hint = kMtuHint;
  config.channels_enabled = request.channels_wanted;
  config.jitter_target_ms = 0;
  config.assembly_deadline_ms = kAssemblyDeadlineMs;
  config.keepalive_ms = kKeepaliveMs;
  config.server_cursor = false;
  config.permissions = 0;
  FsmActions out;
  out.push_back(detail::send_message(std::move(config)));
  out.push_back(action::OpenStream{kChannelCursorShape});
  out.push_back(action::Activated{});
  return out;
}

FsmActions SessionFsm::on_active_message(const proto::ControlMessage& message) {
  timers_.phase_at = now();
  const SessionState before = state_;
  const bool multi_display = (common_features_ & FEAT_MULTI_DISPLAY) != 0;
  const std::uint16_t type = proto::msg_type_of(message);
  switch (type) {
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 51:
    case 52:
    case 64:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
    case 73:
    case 74:
    case 75:
    case 104:
    case 112:
      return {};
    case 9:
      if (state_ != SessionState::ClientActive || !multi_display) break;
      if (const auto& list = std::get<proto::DisplayList>(message);
          list.generation > display_list_.generation) {
        display_list_ = list;
      }
      return {};
    case 96:
      if (state_ != SessionState::HostActive || !multi_display) break;
      return {};
    case 105:
      if (state_ != SessionState::ClientActive || !multi_display) break;
      return {};
    case 15:
      if (std::get<proto::Error>(message).severity != 0) return terminate();
      return {};
    case 16:
      return terminate();
    default:
      break;
  }
  return flow_violation("Recv", before);
}

}  // namespace zv::session
