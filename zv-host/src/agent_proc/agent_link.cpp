#include "agent_proc/agent_link.hpp"

#include <algorithm>

namespace zv::host::agent_proc {

namespace cmd = proto::agent_cmd;

void pack_host_latency(const metrics::HostLatencyHistogram::Snapshot& h, ipc::AgentStats& out) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < out.latency_buckets.size(); ++i) {
    out.latency_buckets[i] =
        static_cast<std::uint16_t>(std::min<std::uint32_t>(h.buckets[i], 65535));
    sum += out.latency_buckets[i];
  }
  out.latency_max_us = h.max_us;
  out.latency_sum = sum;
}

void merge_agent_stats(const ipc::AgentStats& s, AgentLinkRecord& link) {
  for (std::size_t i = 0; i < s.latency_buckets.size(); ++i)
    link.host_latency.add(i, s.latency_buckets[i]);
  link.host_latency.raise_max(s.latency_max_us);
  {
    std::lock_guard g(link.ltr_mutex);
    link.ltr_stats =
        AgentLtrStats{s.ltr_marks_total,       s.encode_ltr_ack_total,    s.ltr_ack_stale_total,
                      s.encode_ltr_miss_total, s.recovery_p_frames_total, s.ltr_slots_acked,
                      s.ack_latency_median_us, s.ack_latency_samples,     s.ack_latency_p95_us,
                      s.ack_latency_p99_us,    s.ack_latency_max_us};
  }
  constexpr auto r = std::memory_order_relaxed;
  link.forced_idr_no_ltr.store(s.forced_idr_no_ltr, r);
  link.forced_idr_refused.store(s.forced_idr_refused, r);
  link.forced_idr_unrecoverable.store(s.forced_idr_unrecoverable, r);
  link.frames_encoded.store(s.frames_encoded, r);
  link.keepalive_frames.store(s.keepalive_frames, r);
  link.skipped_backpressure.store(s.skipped_backpressure, r);
  link.idr_frames.store(s.idr_frames, r);
  link.pool_misses.store(s.pool_misses, r);
  link.dropped_fps.store(s.dropped_fps, r);
}

std::uint32_t next_request_id(std::atomic<std::uint32_t>& counter) noexcept {
  for (;;) {
    const std::uint32_t id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (id != 0 && id != 0xFFFFFFFE && id != 0xFFFFFFFF) return id;
  }
}

std::vector<proto::AgentCommand> replay_base(bool streaming) {
  if (streaming) return {cmd::RequestIdr{}, cmd::SetStreaming{true}};
  return {cmd::SetStreaming{false}};
}

std::vector<proto::AgentCommand> replay_list(const std::vector<proto::AgentCommand>& base,
                                             const AgentLinkRecord& link, bool video_paused,
                                             std::atomic<std::uint32_t>& request_ids) {
  constexpr auto r = std::memory_order_relaxed;
  const proto::AudioMode audio = ipc::audio_mode_from_word(link.audio_mode.load(r));
  if (base != replay_base(true)) return {cmd::SetAudio{audio}, cmd::SetStreaming{false}};

  std::vector<proto::AgentCommand> out;
  switch (link.session_codec.load(r)) {
    case 1:
      out.emplace_back(cmd::SetSessionCodec{proto::VideoCodec::H264});
      break;
    case 2:
      out.emplace_back(cmd::SetSessionCodec{proto::VideoCodec::Hevc});
      break;
    default:
      break;
  }
  out.emplace_back(cmd::SetSessionLtr{link.ltr.load(r)});
  bool avc444_sent = false;
  if (link.yuv420.load(r)) {
    out.emplace_back(cmd::SetSessionYuv420{});
  } else if (link.avc444.load(r)) {
    out.emplace_back(cmd::SetSessionAvc444{true});
    avc444_sent = true;
  }
  if (avc444_sent && link.aux_paused.load(r)) out.emplace_back(cmd::SetAuxPaused{true});
  out.emplace_back(cmd::SetAudio{audio});
  if (video_paused) out.emplace_back(cmd::SetVideoPaused{true});
  if (const auto bps = link.bitrate_bps.load(r); bps != 0) out.emplace_back(cmd::SetBitrate{bps});
  out.insert(out.end(), base.begin(), base.end());
  if (const auto display = link.display_index.load(r); display != 0) {
    out.emplace_back(
        cmd::SwitchDisplay{proto::SwitchRequest{next_request_id(request_ids), display}});
  }
  std::optional<proto::ResolutionRequest> resolution;
  {
    std::lock_guard g(link.resolution_mutex);
    resolution = link.resolution;
  }
  if (resolution) {
    resolution->id = next_request_id(request_ids);
    out.emplace_back(cmd::StreamResolution{*resolution});
  }
  return out;
}

}  // namespace zv::host::agent_proc
