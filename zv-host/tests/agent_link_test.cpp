#include "agent_proc/agent_link.hpp"

#include <gtest/gtest.h>

namespace zv::host::agent_proc {
namespace {

namespace cmd = proto::agent_cmd;
using Commands = std::vector<proto::AgentCommand>;

TEST(AgentStatsPacking, BucketsAreHeldAt65535AndSummedAsHeld) {
  metrics::HostLatencyHistogram::Snapshot h;
  h.buckets[0] = 70000;
  h.buckets[1] = 5;
  h.buckets[63] = 65535;
  h.max_us = 123456;
  ipc::AgentStats s;
  pack_host_latency(h, s);
  EXPECT_EQ(s.latency_buckets[0], 65535);
  EXPECT_EQ(s.latency_buckets[1], 5);
  EXPECT_EQ(s.latency_buckets[63], 65535);
  EXPECT_EQ(s.latency_max_us, 123456u);
  EXPECT_EQ(s.latency_sum, 65535u + 5 + 65535);
}

TEST(AgentStatsMerge, HistogramsAddCountersReplace) {
  ipc::AgentStats s;
  s.latency_buckets[2] = 10;
  s.latency_buckets[63] = 65535;
  s.latency_max_us = 900;
  s.frames_encoded = 100;
  s.dropped_fps = 3;
  s.ltr_marks_total = 7;
  s.ack_latency_max_us = 9'000'000;
  s.forced_idr_refused = 2;
  AgentLinkRecord link;
  link.host_latency.record_us(5000);  // bucket 40, max 5000
  merge_agent_stats(s, link);
  s.latency_max_us = 400;
  s.frames_encoded = 160;
  merge_agent_stats(s, link);

  const auto h = link.host_latency.read();
  EXPECT_EQ(h.buckets[2], 20u) << "each message carries only what is new: counts add up";
  EXPECT_EQ(h.buckets[63], 2u * 65535);
  EXPECT_EQ(h.buckets[40], 1u);
  EXPECT_EQ(h.max_us, 5000u) << "the larger maximum stays";
  EXPECT_EQ(link.frames_encoded.load(), 160u);
  EXPECT_EQ(link.dropped_fps.load(), 3u);
  EXPECT_EQ(link.forced_idr_refused.load(), 2u);
  const auto ltr = link.ltr_snapshot();
  EXPECT_EQ(ltr.ltr_marks_total, 7u);
  EXPECT_EQ(ltr.ack_latency_max_us, 9'000'000u);
}

TEST(RequestIds, SkipTheReservedValues) {
  struct Row {
    std::uint32_t counter, next;
  } const rows[] = {{0, 1}, {41, 42}, {0xFFFFFFFD, 1}, {0xFFFFFFFE, 1}, {0xFFFFFFFF, 1}};
  for (const auto& r : rows) {
    std::atomic<std::uint32_t> c{r.counter};
    EXPECT_EQ(next_request_id(c), r.next) << r.counter;
  }
}

TEST(StateReplay, ARestartedAgentGetsTheSessionsState) {
  proto::AudioMode audio;
  audio.bitrate_kbps = 128;
  audio.frame_ms = 10;
  audio.on = true;
  proto::ResolutionRequest res{0, 2, 1920, 1080, 60000};
  struct Row {
    const char* what;
    bool streaming;
    std::uint32_t codec, display, bitrate;
    bool ltr, avc444, yuv420, aux_paused, video_paused, resolution;
    std::uint32_t audio_word;
    Commands want;
  };
  const Row rows[] = {
      {"not streaming: audio and streaming off, whatever else is recorded", false, 2, 3, 5000000,
       true, true, false, true, true, true, ipc::audio_mode_word(audio),
       Commands{cmd::SetAudio{audio}, cmd::SetStreaming{false}}},
      {"everything recorded", true, 2, 3, 5000000, true, true, false, true, true, true,
       ipc::audio_mode_word(audio),
       Commands{cmd::SetSessionCodec{proto::VideoCodec::Hevc}, cmd::SetSessionLtr{true},
                cmd::SetSessionAvc444{true}, cmd::SetAuxPaused{true}, cmd::SetAudio{audio},
                cmd::SetVideoPaused{true}, cmd::SetBitrate{5000000}, cmd::RequestIdr{},
                cmd::SetStreaming{true}, cmd::SwitchDisplay{{1, 3}},
                cmd::StreamResolution{{2, 2, 1920, 1080, 60000}}}},
      {"4:2:0 wins over AVC444 and takes no aux pause", true, 1, 0, 0, false, true, true, true,
       false, false, ipc::audio_mode_word(audio),
       Commands{cmd::SetSessionCodec{proto::VideoCodec::H264}, cmd::SetSessionLtr{false},
                cmd::SetSessionYuv420{}, cmd::SetAudio{audio}, cmd::RequestIdr{},
                cmd::SetStreaming{true}}},
      {"nothing recorded", true, 7, 0, 0, false, false, false, true, false, false, 0,
       Commands{cmd::SetSessionLtr{false}, cmd::SetAudio{proto::AudioMode{}}, cmd::RequestIdr{},
                cmd::SetStreaming{true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AgentLinkRecord link;
    link.session_codec = row.codec;
    link.display_index = row.display;
    link.bitrate_bps = row.bitrate;
    link.ltr = row.ltr;
    link.avc444 = row.avc444;
    link.yuv420 = row.yuv420;
    link.aux_paused = row.aux_paused;
    link.audio_mode = row.audio_word;
    if (row.resolution) link.resolution = res;
    std::atomic<std::uint32_t> ids{0};
    const Commands got = replay_list(replay_base(row.streaming), link, row.video_paused, ids);
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
}  // namespace zv::host::agent_proc
