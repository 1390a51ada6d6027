/*
 * Compares the stream the agent really encodes with what the handshake agreed, and tells the
 * viewer or ends the session accordingly. The stored video header is the shared evidence: its
 * parameter sets reveal the actual codec, while the configuration supplies whatever the header
 * lacks. A tolerable mismatch becomes a CodecSwitch that moves the viewer's decoder, and an
 * intolerable one becomes an Error message followed by a media shutdown and a Closed outcome. Both
 * closing paths queue the Error before they shut the media down.
 */
#include "service/control/codec_agreement.hpp"

#include "service/control/status_records.hpp"
#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kCodecAgreementTarget = "zv_host::service::control";
namespace log = app::log;
using session::SessionState;

std::string_view codec_name(std::uint8_t codec) noexcept {
  return codec == kCodecHevc ? "HEVC" : "H.264";
}

// The session's end after a failed check: no more frames, the agent stops streaming, the
// pacing thread lets go of the session.
void shut_down_media(SessionMedia& media) {
  // Both flags drop before the agent is told, so this side has already stopped permitting frames
  // even if the command below is refused.
  media.session.session_active.store(false);
  media.session.streaming_allowed.store(false);
  if (media.session.agent_process_link) send_set_streaming(media.agent, false);
  media.pacing.withdraw();
}

}  // namespace

NegotiatedVideo NegotiatedVideo::from(const session::SessionFsm& fsm) {
  NegotiatedVideo n;
  n.chosen = fsm.chosen_profile();
  n.client = fsm.peer_capabilities();
  n.ltr_slots = fsm.ltr_slots();
  n.features = fsm.common_features();
  n.permissions = fsm.permissions();
  // Without peer capabilities both bitrate bounds stay 0, so a reader must take 0 as "not stated"
  // rather than as a real limit.
  if (n.client) {
    n.client_max_bitrate_bps = n.client->max_bitrate_bps;
    n.client_min_bitrate_bps = n.client->min_bitrate_bps;
  }
  return n;
}

std::uint32_t host_encoder_number(std::string_view backend) noexcept {
  if (backend == "nvenc") return 1;
  if (backend == "amf") return 2;
  if (backend == "vpl") return 3;
  if (backend == "openh264") return 4;
  if (backend == "videotoolbox") return 5;
  return 0;
}

proto::CodecSwitch build_codec_switch(SessionMedia& media) {
  const auto& config = media.config;
  // The header is fetched once, so size, parameter sets and first frame id in the message all come
  // from the same stored header.
  const auto stored = media.video.header.get();
  const std::uint32_t width = stored ? stored->width : config.width;
  const std::uint32_t height = stored ? stored->height : config.height;

  // A header of parameter sets of another codec than the configured one moves the viewer's
  // decoder to that codec in one 4:2:0 stream.
  std::optional<std::uint8_t> switched_codec;
  if (stored && stored->parameter_sets.size() >= 3) {
    const auto c = classify_parameter_sets(stored->parameter_sets);
    if (c.parameter_sets && c.codec != config.configured_codec()) switched_codec = c.codec;
  }

  std::uint32_t reason = kSwitchReasonNewStream;
  // The size is compared and replaced inside one callback. The first announcement has no earlier
  // size and keeps reason 3; going from 1920x1080 to 1280x720 gives 4, and announcing 1280x720
  // again gives 3.
  media.resolution.with([&](ResolutionForward& r) {
    if (r.last_size && *r.last_size != std::pair{width, height}) reason = kSwitchReasonNewSize;
    r.last_size = std::pair{width, height};
  });
  media.display_switch.with([&](DisplaySwitchForward& d) {
    // The mark is consumed here, so one display switch affects one announcement. It forces reason
    // 4 even when the new display has the same size as the old one.
    if (d.display_switched) {
      d.display_switched = false;
      reason = kSwitchReasonNewSize;
    }
  });
  // Widening the first factor keeps the product in 64 bits: 7680 x 4320 at 144 fps is
  // 4,777,574,400, which no longer fits in 32.
  if (media.on_pixel_rate) media.on_pixel_rate(std::uint64_t{width} * height * config.fps);

  proto::CodecProfile to = config.profile;
  // The order is a priority. A codec change forces 4:2:0 even if the AVC444 flag is set, that flag
  // outranks a single 4:2:0 stream, and with none of them the configured chroma stands.
  if (switched_codec) {
    to.codec = static_cast<proto::CodecKind>(*switched_codec);
    to.chroma = proto::ChromaFormat::Yuv420;
  } else if (media.video.avc444.load()) {
    to.chroma = proto::ChromaFormat::Avc444Packed;
  } else if (stored && stored->single_420) {
    to.chroma = proto::ChromaFormat::Yuv420;
  }

  proto::CodecSwitch s;
  s.to = to;
  s.width = width;
  s.height = height;
  s.fps = config.fps;
  s.first_frame_id = stored ? stored->first_frame_id : 0;
  s.reason = reason;
  if (stored) s.sequence_header = stored->parameter_sets;
  const auto status = media.agent_cache.encoder_status.get();
  s.host_encoder = status ? host_encoder_number(status->backend) : 0;
  return s;
}

void send_codec_switch(SessionMedia& media) {
  auto s = build_codec_switch(media);
  // The logged values are taken out first because the message is moved into the send call and must
  // not be read afterwards.
  const auto header_bytes = s.sequence_header.size();
  const auto width = s.width, height = s.height, reason = s.reason;
  if (media.output.send(proto::ControlMessage{std::move(s)})) {
    ZV_INFO(kCodecAgreementTarget, "CodecSwitch отправлен клиенту",
            log::field("header_bytes", header_bytes), log::field("width", width),
            log::field("height", height), log::field("reason", reason));
  } else {
    ZV_WARN(kCodecAgreementTarget, "CodecSwitch не отправлен: канал закрыт");
  }
}

std::optional<ControlOutcome> check_stream_codec(SessionMedia& media,
                                                 const NegotiatedVideo& negotiated) {
  const auto stored = media.video.header.get();
  if (!stored || !negotiated.chosen) return std::nullopt;
  const auto c = classify_parameter_sets(stored->parameter_sets);
  const auto chosen = static_cast<std::uint8_t>(negotiated.chosen->codec);
  // Parameter sets that cannot be classified count as no evidence of a mismatch, so the session
  // goes on.
  if (!c.parameter_sets || c.codec == chosen) return std::nullopt;

  // The chroma must be 4:2:0 because that is what build_codec_switch announces after a codec
  // change. With H.264 chosen and HEVC streamed, a viewer that lists HEVC 4:2:0 continues, while
  // one that lists HEVC only with another chroma is closed.
  if (negotiated.client) {
    for (const auto& p : negotiated.client->decode) {
      if (static_cast<std::uint8_t>(p.codec) == c.codec &&
          p.chroma == proto::ChromaFormat::Yuv420) {
        ZV_INFO(kCodecAgreementTarget,
                "кодек потока агента отличается от выбранного — CodecSwitch переводит декодер "
                "клиента",
                log::field("chosen", chosen), log::field("actual", c.codec));
        return std::nullopt;
      }
    }
  }
  ZV_WARN(kCodecAgreementTarget,
          "кодек потока агента клиент не декодирует — сессия закрыта (NO_COMMON_CODEC)",
          log::field("chosen", chosen), log::field("actual", c.codec));
  proto::Error e;
  e.code = kCloseNoCommonCodec;
  e.severity = 1;
  e.message = std::string("хост кодирует ") + std::string(codec_name(c.codec)) +
              ", а клиент этот кодек не объявил";
  e.detail_key = "host.codec_changed";
  // A failed send is only logged; the shutdown and the Closed outcome follow either way.
  if (!media.output.send(proto::ControlMessage{std::move(e)})) {
    ZV_WARN(kCodecAgreementTarget, "Error NO_COMMON_CODEC не отправлен: канал закрыт");
  }
  shut_down_media(media);
  return outcome::Closed{kCloseNoCommonCodec, "stream codec not decodable by client"};
}

ControlOutcome close_for_encoder_unavailable(SessionMedia& media, std::string_view detail,
                                             session::SessionState state) {
  ZV_INFO(kCodecAgreementTarget,
          "сессия закрыта: на хосте не запускается видеокодер (ENCODER_UNAVAILABLE)",
          log::text("detail", detail));
  // These are the states that count as past authentication. In others the detail is left out of
  // the error, and a newly added authenticated state must be listed here to receive it.
  const bool authenticated = state == SessionState::HostAwaitSessionConfigRequest ||
                             state == SessionState::HostActive ||
                             state == SessionState::HostDetached;
  auto e = encoder_unavailable_error(authenticated ? std::optional(detail) : std::nullopt);
  // Copied before the error is moved away. The close reason therefore repeats the Error's own
  // text, not the raw detail, which may have been withheld.
  std::string text = e.message;
  if (!media.output.send(proto::ControlMessage{std::move(e)})) {
    ZV_WARN(kCodecAgreementTarget, "Error ENCODER_UNAVAILABLE не отправлен: канал закрыт");
  }
  shut_down_media(media);
  return outcome::Closed{kCloseEncoderUnavailable, std::move(text)};
}

void send_set_streaming(AgentCommands& agent, bool on) {
  if (!agent.offer(proto::agent_cmd::SetStreaming{on})) {
    ZV_WARN(kCodecAgreementTarget, "SetStreaming не ушёл агенту: канал команд недоступен",
            log::field("streaming", on), log::text("error", "канал полон или закрыт"));
  }
}

}  // namespace zv::host::service::control
