// The session's audio mode: derived from settings, features and the playback switch, stored in
// the frame queue's control, sent to a separate agent, and the viewer's statistics log.

#include <gtest/gtest.h>

#include "control_fakes.hpp"
#include "media_fakes.hpp"
#include "service/control/session_audio.hpp"

namespace zv::host::service::control {
namespace {

using namespace testing;

constexpr std::uint64_t kAudioOnly = kFeatAudio;
constexpr std::uint64_t kAudioAndKeepalive = kFeatAudio | kFeatAudioKeepalive;

TEST(SessionAudio, ModeFromSettingsFeaturesAndPlayback) {
  struct Row {
    AudioSettings s;
    std::uint64_t features;
    bool playback;
    proto::AudioMode mode;
  };
  const AudioSettings on{.on = true, .bitrate_bps = 128'000, .frame_ms = 10, .mute_host = true};
  const Row rows[] = {
      {on, kAudioOnly, true, {true, false, 10, 128, true}},
      {on, kAudioAndKeepalive, true, {true, true, 10, 128, true}},
      // Off: never muted, whatever the settings say.
      {on, kAudioAndKeepalive, false, {false, true, 10, 128, false}},
      {{.on = false, .bitrate_bps = 96'000, .frame_ms = 5, .mute_host = true},
       kAudioOnly,
       true,
       {false, false, 5, 96, false}},
      // Out of range: 128 kbit/s and 5 ms.
      {{.on = true, .bitrate_bps = 65'536'000, .frame_ms = 256},
       kAudioOnly,
       true,
       {true, false, 5, 128, false}},
      {{.on = true, .bitrate_bps = 65'535'999, .frame_ms = 255},
       kAudioOnly,
       true,
       {true, false, 255, 65535, false}},
  };
  for (const Row& r : rows) EXPECT_EQ(derive_audio_mode(r.s, r.features, r.playback), r.mode);
}

TEST(SessionAudio, PlaybackChangesTheModeOnceAndReachesASeparateAgent) {
  const AudioSettings s{.on = true, .bitrate_bps = 128'000, .frame_ms = 10, .mute_host = true};
  audio::AudioControl control;
  RecordingAgent agent;
  LogCapture logs("zv_host::audio=debug");

  handle_audio_playback(true, kAudioOnly, true, s, agent, control, true);
  EXPECT_EQ(control.mode_word.load(), (128u << 16) | (10u << 8) | 0b101u);
  ASSERT_EQ(agent.sent.size(), 1u);
  EXPECT_NE(agent.sent[0].find("SetAudio(AudioMode { on: true"), std::string::npos);
  EXPECT_EQ(logs.matching({"audio: клиент включил звук хоста"}).size(), 1u);
  EXPECT_EQ(logs.matching({"audio: режим сессии", "on=true", "bitrate_kbps=128"}).size() +
                logs.matching({"audio: режим сессии", "on=1", "bitrate_kbps=128"}).size(),
            1u);

  // The same again: nothing logged, nothing sent.
  handle_audio_playback(true, kAudioOnly, true, s, agent, control, true);
  EXPECT_EQ(agent.sent.size(), 1u);
  EXPECT_EQ(logs.matching({"audio: клиент включил"}).size(), 1u);

  handle_audio_playback(true, kAudioOnly, false, s, agent, control, false);
  EXPECT_EQ(control.mode_word.load(), (128u << 16) | (10u << 8));
  EXPECT_EQ(agent.sent.size(), 1u);  // in process: the control alone
  EXPECT_EQ(logs.matching({"audio: клиент выключил звук хоста"}).size(), 1u);

  // Outside a session with audio, or before activation: skipped at debug level.
  handle_audio_playback(true, 0, true, s, agent, control, true);
  handle_audio_playback(false, kAudioOnly, true, s, agent, control, true);
  EXPECT_EQ(control.mode_word.load(), (128u << 16) | (10u << 8));
  EXPECT_EQ(logs.matching({"AudioPlayback вне сессии со звуком пропущен"}).size(), 2u);

  // An agent that cannot take the command: a warning, the control has the mode anyway.
  agent.disconnected = true;
  handle_audio_playback(true, kAudioOnly, true, s, agent, control, true);
  EXPECT_EQ(control.mode_word.load() & 1u, 1u);
  EXPECT_EQ(logs.matching({"audio: SetAudio не ушёл агенту"}).size(), 1u);
}

TEST(SessionAudio, ViewerWindowsAreInfoOnlyWhenNotable) {
  struct Row {
    bool active;
    proto::AudioStats stats;
    const char* level;  // "INFO", "DEBUG", or "" for the skip record
  };
  const Row rows[] = {
      {true, {.seq = 1}, "INFO"},
      {true, {.seq = 21}, "INFO"},
      {true, {.seq = 2}, "DEBUG"},
      {true, {.seq = 2, .lost = 1}, "INFO"},
      {true, {.glitch_count = 3, .seq = 4}, "INFO"},
      {true,
       {.av_sync_delta_us = -40'000, .seq = 2, .audio_latency_us = 1, .video_latency_us = 1},
       "INFO"},
      {true,
       {.av_sync_delta_us = 39'999, .seq = 2, .audio_latency_us = 1, .video_latency_us = 1},
       "DEBUG"},
      {true,
       {.av_sync_delta_us = INT32_MIN, .seq = 2, .audio_latency_us = 1, .video_latency_us = 1},
       "INFO"},
      // Without both latencies a large delta is not notable.
      {true, {.av_sync_delta_us = -90'000, .seq = 2, .audio_latency_us = 1}, "DEBUG"},
      {false, {.seq = 1}, ""},
  };
  for (const Row& r : rows) {
    LogCapture logs("zv_host::audio=debug");
    handle_client_audio_window(r.active, r.stats);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    if (*r.level == 0) {
      EXPECT_NE(lines[0].find("audio: AudioStats вне HostActive пропущен"), std::string::npos);
      continue;
    }
    EXPECT_NE(lines[0].find("audio: окно клиента"), std::string::npos);
    EXPECT_NE(lines[0].find(r.level), std::string::npos) << lines[0];
  }
  LogCapture logs("zv_host::audio=debug");
  handle_client_audio_window(true, {.seq = 2});
  EXPECT_EQ(logs.matching({"av_sync_delta_ms=NaN"}).size() +
                logs.matching({"av_sync_delta_ms=nan"}).size(),
            1u)
      << logs.lines()[0];
}

}  // namespace
}  // namespace zv::host::service::control
