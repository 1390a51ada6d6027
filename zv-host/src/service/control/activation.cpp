#include "service/control/activation.hpp"

#include <algorithm>

#include "zv/app/log.hpp"

namespace zv::host::service::control {
namespace {

constexpr std::string_view kTarget = "zv_host::service::control";
namespace log = app::log;

constexpr std::uint64_t bit(std::uint64_t features, int n) noexcept {
  return (features >> n) & 1;
}

proto::VideoCodec agent_codec(std::uint8_t codec) noexcept {
  return codec == kCodecHevc ? proto::VideoCodec::Hevc : proto::VideoCodec::H264;
}

// Whether the stored header fits the session's mode; sets or clears the header wait.
bool header_fits_mode(SessionMedia& media, WaitClocks clocks, MonoNs now_ns) {
  const auto stored = media.video.header.get();
  if (!stored) {
    clocks.header_wait_start.reset();
    return true;
  }
  const auto session_codec = media.video.session_codec.load();
  const auto codec = header_codec(stored->parameter_sets, media.config.configured_codec());
  const bool codec_matches = session_codec == kCodecNone || codec == session_codec;
  if (!codec_matches) {
    if (!clocks.header_wait_start) clocks.header_wait_start = now_ns;
  } else {
    clocks.header_wait_start.reset();
  }
  const bool avc444 = media.video.avc444.load() && !media.video.yuv420.load();
  return codec_matches && stored->header_avc444 == avc444 &&
         stored->single_420 == media.video.yuv420.load();
}

void start_session_media(SessionMedia& media, const NegotiatedVideo& negotiated,
                         ActivationHooks& hooks, MonoNs now_ns) {
  const auto target = hooks.apply_session_ceiling(negotiated);
  media.session.session_active.store(true);
  media.session.idr_main.with([&](IdrWindow& w) {
    w = IdrWindow{};
    w.last_idr_ns = now_ns;
  });

  const auto& audio = media.config.audio;
  hooks.start_audio(
      derive_audio_mode(audio, negotiated.features, (negotiated.features & kFeatAudio) != 0));
  const auto cap = video_bitrate_cap(target, audio_reservation_bps(audio));
  media.video.bitrate_cap_bps.store(cap);
  media.agent.offer(proto::agent_cmd::SetBitrate{cap});

  const bool ltr = negotiated.ltr_slots != 0;
  media.video.ltr.store(ltr);
  media.agent.offer(proto::agent_cmd::SetSessionLtr{ltr});
  if (media.agent.offer(proto::agent_cmd::RequestIdr{})) hooks.count_initial_key_frame();
  media.session.streaming_allowed.store(true);
  if (media.session.agent_process_link) {
    send_set_streaming(media.agent, true);
  } else {
    media.agent.offer(proto::agent_cmd::Wake{});
  }
}

}  // namespace

std::uint64_t audio_reservation_bps(const AudioSettings& audio) noexcept {
  if (!audio.on) return 0;
  const std::uint64_t frame_ms = audio.frame_ms == 0 ? 5 : audio.frame_ms;
  return std::uint64_t{audio.bitrate_bps / 1000} * 1000 + 320'000 / frame_ms;
}

std::uint32_t video_bitrate_cap(std::uint64_t target_bps, std::uint64_t audio_bps) noexcept {
  const std::uint64_t rest = target_bps > audio_bps ? target_bps - audio_bps : 0;
  const std::uint64_t small = std::min<std::uint64_t>(rest, 64'000);
  const std::uint64_t share = target_bps * 9 / 10;
  const std::uint64_t large =
      std::min<std::uint64_t>(share > audio_bps ? share - audio_bps : 0, 0xFFFF'FFFFu);
  return static_cast<std::uint32_t>(std::max(small, large));
}

std::optional<ControlOutcome> activate_session(SessionMedia& media,
                                               const NegotiatedVideo& negotiated,
                                               session::SessionState state, ActivationHooks& hooks,
                                               WaitClocks clocks, MonoNs now_ns) {
  auto& video = media.video;
  const auto& config = media.config;
  const auto features = negotiated.features;

  // 1-4: the features, the platform status, the notices already queued, a permanent failure.
  media.session.features.store(features);
  media.session.fsm_active.store(true);
  hooks.send_platform_status();
  std::size_t drained = 0;
  if (auto ended = hooks.drain_agent_notices(drained)) return ended;
  if (drained > 0) {
    ZV_DEBUG(kTarget, "уведомления агента разобраны до активации", log::field("notices", drained));
  }
  if (const auto report = video.encoder_unavailable.get(); report && report->permanent) {
    return close_for_encoder_unavailable(media, report->detail, state);
  }

  // 5: the session codec, only for an encoder that follows SetSessionCodec.
  const std::uint8_t candidate = negotiated.chosen
                                     ? static_cast<std::uint8_t>(negotiated.chosen->codec)
                                     : config.configured_codec();
  const auto stored = video.header.get();
  const std::uint8_t session_codec =
      stored && stored->session_codec_capable ? candidate : kCodecNone;
  video.session_codec.store(session_codec);
  if (session_codec == kCodecH264 || session_codec == kCodecHevc) {
    media.agent.offer(proto::agent_cmd::SetSessionCodec{agent_codec(session_codec)});
    if (session_codec != config.configured_codec()) {
      ZV_INFO(kTarget, "профиль сессии H.264 4:2:0 (клиент без HEVC): энкодер переходит на H.264",
              log::field("chosen", session_codec),
              log::field("configured", config.configured_codec()));
    }
  }

  // 6-7: the pacing flags and the first RTT for an encoder with long-term references.
  const bool ltr = negotiated.ltr_slots != 0;
  media.pacing.state.with([&](PacingShared::Locked& p) {
    p.frame_meta = bit(features, 8);
    p.feature_54 = bit(features, 54);
    p.repair_requests = bit(features, 55);
    p.ltr = ltr;
  });
  media.pacing.repair_enabled.store(bit(features, 55));
  if (ltr) maybe_send_set_rtt(media.pacing, media.agent, hooks.rtt_us(), now_ns);

  // 8-11: the chroma arrangement.
  bool avc444 = false;
  bool yuv420 = false;
  if (negotiated.chosen) {
    // The codec the encoder gives, as its stored header says (the configured one without a
    // header): the announcement offered that codec, so an agent that fell back to OpenH264 on
    // an HEVC host is chosen as H.264 4:2:0 and its header, held at 4:2:0, fits the session.
    const std::uint8_t encoder_codec =
        stored ? header_codec(stored->parameter_sets, config.configured_codec())
               : config.configured_codec();
    avc444 = negotiated.chosen->chroma == proto::ChromaFormat::Avc444Packed;
    yuv420 = negotiated.chosen->chroma == proto::ChromaFormat::Yuv420 && config.configured_444() &&
             candidate == encoder_codec;
  }
  video.yuv420.store(yuv420);
  if (!yuv420 && stored && stored->single_420) {
    media.agent.offer(proto::agent_cmd::SetSessionAvc444{false});
  }
  video.avc444.store(avc444);
  video.stream_mode.store(false);
  hooks.publish_aux_pause(std::uint64_t{config.width} * config.height * config.fps,
                          avc444 && (features & kFeatAuxStream) != 0 && media.pacing.aux_capable);
  if (yuv420) {
    media.agent.offer(proto::agent_cmd::SetSessionYuv420{});
  } else {
    media.agent.offer(proto::agent_cmd::SetSessionAvc444{avc444});
  }
  media.session.idr_aux.with([](IdrWindow& w) { w = IdrWindow{}; });
  if (avc444) {
    ZV_INFO(kTarget, "профиль сессии AVC444_PACKED: энкодер — пара main + aux");
  } else if (yuv420) {
    ZV_INFO(kTarget, "профиль сессии YUV420 на хосте 4:4:4: энкодер — один поток 4:2:0");
  }

  // 12-14: the media, the pacing thread, the clipboard and files.
  start_session_media(media, negotiated, hooks, now_ns);
  media.pacing.wake(now_ns);
  hooks.run_session_start_handlers(negotiated);

  // 15-17: the codec agreement and the CodecSwitch, at once or once parameter sets fit.
  if (session_codec == kCodecNone) {
    if (auto ended = check_stream_codec(media, negotiated)) return ended;
  }
  if (header_fits_mode(media, clocks, now_ns)) {
    clocks.parameter_set_wait_start.reset();
    send_codec_switch(media);
  } else {
    clocks.parameter_set_wait_start = now_ns;
    ZV_INFO(kTarget, "CodecSwitch ждёт наборы параметров энкодера в режиме сессии",
            log::field("avc444", avc444), log::field("yuv420", yuv420),
            log::field("limit_ms", 10000));
  }

  // 18-20.
  hooks.send_stored_cursor_shape();
  ZV_INFO(kTarget, "сессия активна: поток кадров разрешён");
  hooks.mark_session_active();
  return std::nullopt;
}

}  // namespace zv::host::service::control
