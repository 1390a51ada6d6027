/*
 * Works out the session's audio mode, delivers it to the capture and logs the viewer's playback
 * windows. A playback switch is turned into a complete mode, compared with the mode word held in
 * the shared control, and passed on only when the two differ. That word is therefore both what the
 * capture is told and the session's memory of the current mode. The statistics path is separate:
 * it changes no state and only chooses a log level.
 */
#include "service/control/session_audio.hpp"

#include <cmath>
#include <limits>

#include "zv/app/log.hpp"

namespace zv::host::service::control {

namespace {
constexpr std::string_view kTarget = "zv_host::audio";
namespace log = app::log;
}  // namespace

proto::AudioMode derive_audio_mode(const AudioSettings& s, std::uint64_t features,
                                   bool playback) noexcept {
  proto::AudioMode m;
  m.on = playback && s.on;
  m.keepalive = (features & kFeatAudioKeepalive) != 0;
  // The limits keep both casts from wrapping: 255 still fits the 8-bit field, while 256 would
  // become 0, so it gives 5 instead. Likewise 65,535,999 bit/s gives 65535 kbit/s, the largest
  // 16-bit value, and 65,536,000 gives 128.
  m.frame_ms = static_cast<std::uint8_t>(s.frame_ms < 256 ? s.frame_ms : 5);
  m.bitrate_kbps =
      static_cast<std::uint16_t>(s.bitrate_bps < 65'536'000 ? s.bitrate_bps / 1000 : 128);
  m.mute_host = m.on && s.mute_host;
  return m;
}

void send_set_audio(AgentCommands& agent, audio::AudioControl& control, bool separate_agent,
                    const proto::AudioMode& mode) {
  // The word is stored whether or not the capture is in another process, and before the offer, so
  // a refused offer leaves the new mode in the control and is only logged.
  audio::store_mode_word(control, ipc::audio_mode_word(mode));
  if (separate_agent && !agent.offer(proto::agent_cmd::SetAudio{mode}))
    ZV_WARN(kTarget, "audio: SetAudio не ушёл агенту",
            log::text("error", "канал команд агента закрыт или полон"));
  ZV_INFO(kTarget, "audio: режим сессии", log::field("on", mode.on),
          log::field("keepalive", mode.keepalive), log::field("frame_ms", unsigned{mode.frame_ms}),
          log::field("bitrate_kbps", unsigned{mode.bitrate_kbps}));
}

void handle_audio_playback(bool host_active, std::uint64_t features, bool enabled,
                           const AudioSettings& settings, AgentCommands& agent,
                           audio::AudioControl& control, bool separate_agent) {
  if ((features & kFeatAudio) == 0 || !host_active) {
    ZV_DEBUG(kTarget, "audio: AudioPlayback вне сессии со звуком пропущен",
             log::field("enabled", enabled), log::field("active", host_active));
    return;
  }
  const proto::AudioMode mode = derive_audio_mode(settings, features, enabled);
  // Whole modes are compared, not just the switch: with audio disabled in the settings, turning
  // playback on still derives a mode that is off, so nothing is sent if the stored one was the
  // same.
  if (ipc::audio_mode_from_word(control.mode_word.load(std::memory_order_acquire)) == mode) return;
  ZV_INFO(kTarget,
          enabled ? "audio: клиент включил звук хоста" : "audio: клиент выключил звук хоста");
  send_set_audio(agent, control, separate_agent, mode);
}

void handle_client_audio_window(bool host_active, const proto::AudioStats& s) {
  if (!host_active) {
    ZV_DEBUG(kTarget, "audio: AudioStats вне HostActive пропущен", log::field("seq", s.seq));
    return;
  }
  // A latency of zero counts as not measured, and then the sync delta is neither judged nor logged
  // as a number.
  const bool latencies = s.audio_latency_us != 0 && s.video_latency_us != 0;
  // Widening to 64 bits before the negation lets even the most negative 32-bit delta be negated
  // without overflow.
  const std::int64_t delta = s.av_sync_delta_us;
  const std::int64_t magnitude =
      std::min<std::int64_t>(delta < 0 ? -delta : delta, std::numeric_limits<std::int32_t>::max());
  // A delta of -45,000 us has magnitude 45,000 and passes the 40 ms threshold. Windows without
  // trouble still reach info once in ten, at seq 1, 11, 21 and so on.
  const bool notable = s.glitch_count != 0 || s.lost != 0 || s.late != 0 || s.underruns != 0 ||
                       (latencies && magnitude >= 40'000) || s.seq % 10 == 1;
  // NaN keeps a missing measurement from looking like perfect sync, which a logged 0 would.
  const double av = latencies ? s.av_sync_delta_us / 1000.0 : std::nan("");
// One field list serves both log levels, so the info and debug lines cannot drift apart; it
// expands in place and relies on the locals `s` and `av`.
#define ZV_AUDIO_WINDOW_FIELDS                                                  \
  log::field("seq", s.seq), log::field("window_ms", s.window_ms),               \
      log::field("packets", s.packets), log::field("audio_lost_total", s.lost), \
      log::field("audio_late_dropped_total", s.late),                           \
      log::field("audio_plc_frames_total", s.plc_frames),                       \
      log::field("audio_underrun_total", s.underruns),                          \
      log::field("audio_glitch_total", s.glitch_count),                         \
      log::field("jitter_buffer_depth_frames", s.jitter_buffer_depth_frames),   \
      log::field("audio_jitter_buffer_ms", s.target_us / 1000.0),               \
      log::field("depth_ms", s.depth_us / 1000.0),                              \
      log::field("resample_drift_ppm", s.resample_drift_ppm),                   \
      log::field("audio_playout_latency_ms", s.audio_latency_us / 1000.0),      \
      log::field("video_capture_to_present_ms", s.video_latency_us / 1000.0),   \
      log::field("av_sync_delta_ms", av)
  if (notable) {
    ZV_INFO(kTarget, "audio: окно клиента", ZV_AUDIO_WINDOW_FIELDS);
  } else {
    ZV_DEBUG(kTarget, "audio: окно клиента", ZV_AUDIO_WINDOW_FIELDS);
  }
#undef ZV_AUDIO_WINDOW_FIELDS
}

}  // namespace zv::host::service::control
